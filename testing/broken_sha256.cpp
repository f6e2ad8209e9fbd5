/*
 * Registers a built-in OpenSSL provider whose one digest answers to the SHA-256 names, and sets
 * the library's default fetch property to select it. The constructor loads the default provider,
 * then adds and loads this one; the destructor undoes all of it. The digest functions share one
 * atomic step that break_step sets: at that step update or final returns 0, and a finished digest
 * is 32 zero bytes.
 */
#include "testing/broken_sha256.hpp"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstring>

namespace launcher::testing {
namespace {

constexpr const char* kName = "launcher-broken-sha256";

// Atomic because a digest may run on another thread than the one calling break_step.
std::atomic<BrokenSha256::Step> broken_step{BrokenSha256::Step::none};

void* new_context(void*) {
  // One zeroed byte gives each digest a non-null context; no function reads it.
  return OPENSSL_zalloc(1);
}
void free_context(void* context) {
  OPENSSL_free(context);
}
int start(void*, const OSSL_PARAM[]) {
  return 1;
}
int update(void*, const unsigned char*, size_t) {
  return broken_step.load() == BrokenSha256::Step::update ? 0 : 1;
}
int finish(void*, unsigned char* out, size_t* length, size_t size) {
  // Also fails when the caller's buffer holds fewer than the 32 bytes written.
  if (broken_step.load() == BrokenSha256::Step::final || size < 32) return 0;
  std::memset(out, 0, 32);
  *length = 32;
  return 1;
}
int get_params(OSSL_PARAM params[]) {
  OSSL_PARAM* block = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
  // Reports a 64-byte block and a 32-byte size, the values of the real SHA-256.
  if (block != nullptr && OSSL_PARAM_set_size_t(block, 64) == 0) return 0;
  OSSL_PARAM* size = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
  if (size != nullptr && OSSL_PARAM_set_size_t(size, 32) == 0) return 0;
  return 1;
}

template <class F>
void (*as_function(F f))(void) {
  // OSSL_DISPATCH stores each entry as void(*)(void); OpenSSL casts it back by its function id.
  return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH digest_functions[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, as_function(&new_context)},
    {OSSL_FUNC_DIGEST_INIT, as_function(&start)},
    {OSSL_FUNC_DIGEST_UPDATE, as_function(&update)},
    {OSSL_FUNC_DIGEST_FINAL, as_function(&finish)},
    {OSSL_FUNC_DIGEST_FREECTX, as_function(&free_context)},
    {OSSL_FUNC_DIGEST_GET_PARAMS, as_function(&get_params)},
    {0, nullptr},
};

const OSSL_ALGORITHM digests[] = {
    {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", "provider=launcher-broken-sha256", digest_functions,
     "SHA-256 that fails on demand"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* query(void*, int operation, int* no_cache) {
  *no_cache = 0;
  return operation == OSSL_OP_DIGEST ? digests : nullptr;
}

const OSSL_DISPATCH provider_functions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, as_function(&query)},
    {0, nullptr},
};

int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** context) {
  *out = provider_functions;
  *context = nullptr;
  return 1;
}

}  // namespace

BrokenSha256::BrokenSha256() {
  // A provider loaded by hand keeps the default one from loading by itself,
  // so that one is loaded first and everything else keeps working.
  default_ = OSSL_PROVIDER_load(nullptr, "default");
  if (default_ == nullptr) return;
  // Static, so the builtin is registered once per process; if that fails, every later object stays
  // inactive.
  static const bool added = OSSL_PROVIDER_add_builtin(nullptr, kName, provider_init) == 1;
  if (!added) return;
  OSSL_PROVIDER* broken = OSSL_PROVIDER_load(nullptr, kName);
  if (broken == nullptr) return;
  if (EVP_set_default_properties(nullptr, "provider=launcher-broken-sha256") != 1) {
    OSSL_PROVIDER_unload(broken);
    return;
  }
  broken_ = broken;
}

BrokenSha256::~BrokenSha256() {
  broken_step = Step::none;
  if (broken_ != nullptr) {
    // Default properties are cleared before the unload, so later fetches no longer ask for this
    // provider.
    EVP_set_default_properties(nullptr, "");
    OSSL_PROVIDER_unload(static_cast<OSSL_PROVIDER*>(broken_));
  }
  if (default_ != nullptr) OSSL_PROVIDER_unload(static_cast<OSSL_PROVIDER*>(default_));
}

void BrokenSha256::break_step(Step step) {
  broken_step = step;
}

}  // namespace launcher::testing
