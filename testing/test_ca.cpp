/*
 * Generates with OpenSSL a self-signed CA and one server certificate it signs, and keeps only
 * their PEM text. Each certificate is built by make_certificate, given extensions with
 * add_extension, then signed. Any OpenSSL failure becomes a std::runtime_error through check. The
 * unique_ptr deleters free keys, certificates and memory BIOs on every path, throwing ones
 * included.
 */
#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace launcher::testing {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are set so that "keyid:always" can read the issuer's subject key
  // identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "bad extension");
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores its own copy, so the local extension is freed whether or not the add
  // succeeded.
  X509_EXTENSION_free(extension);
  check(added, "extension not added");
}

// `issuer` null: self-signed with `key`.
Certificate make_certificate(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new failed");
  X509* cert = certificate.get();
  check(X509_set_version(cert, X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1, "serial");
  // An hour of slack either way for clocks of containers.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
  // The certificate stays valid for two days from now.
  check(X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  check(
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
      "subject");
  // With no issuer the certificate names itself as issuer; the signature is made later, in sign.
  X509* signer = issuer != nullptr ? issuer : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  check(X509_sign(certificate, key, EVP_sha256()) > 0, "signing failed");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The memory BIO's data is not terminated, so it is copied by length before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string certificate_pem(X509* certificate) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM of a certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase, so the key is written unencrypted.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM of a key");
  return bio_text(bio.get());
}

}  // namespace

TestCa TestCa::create(const std::vector<std::string>& extra_dns_names) {
  Key ca_key = make_key();
  Certificate ca = make_certificate(ca_key.get(), "launcher test CA", 1, nullptr);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Follows the subject key identifier, so the issuer's identifier, here the CA's own, is already
  // present.
  add_extension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signs after all extensions because the signature covers them; an extension added later would
  // leave the signature invalid.
  sign(ca.get(), ca_key.get());

  Key server_key = make_key();
  Certificate server = make_certificate(server_key.get(), "localhost", 2, ca.get());
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& extra : extra_dns_names) names += ",DNS:" + extra;
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names);
  add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the CA's key, not the server's own, so it chains to ca_pem().
  sign(server.get(), ca_key.get());

  // Only the server key leaves as PEM; the CA key is freed on return, so this CA can sign nothing
  // more.
  TestCa out;
  out.ca_pem_ = certificate_pem(ca.get());
  out.server_certificate_pem_ = certificate_pem(server.get());
  out.server_key_pem_ = key_pem(server_key.get());
  return out;
}

}  // namespace launcher::testing
