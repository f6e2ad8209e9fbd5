// A SHA-256 whose steps fail on demand, for tests of code that must notice a
// failed digest. While a BrokenSha256 lives, a provider of ours serves every
// SHA-256 fetch in the process (it is made the library's default property),
// so the launcher's real digest code runs against it unchanged. Its digest is
// 32 zero bytes; break_step() makes one step report failure.
#pragma once

namespace launcher::testing {

class BrokenSha256 {
 public:
  enum class Step { none, update, final };

  BrokenSha256();
  ~BrokenSha256();
  BrokenSha256(const BrokenSha256&) = delete;
  BrokenSha256& operator=(const BrokenSha256&) = delete;

  // Whether the provider could be put in place.
  bool active() const { return broken_ != nullptr; }
  void break_step(Step step);

 private:
  void* default_ = nullptr;  // OSSL_PROVIDER*
  void* broken_ = nullptr;   // OSSL_PROVIDER*
};

}  // namespace launcher::testing
