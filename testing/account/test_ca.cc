#include "testing/account/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "testing/temp_dir.h"

namespace quillory_testing::account {

namespace {

// Validity around the moment of making: an hour back covers clock skew
// between the threads that check, a day covers any test run.
constexpr long kValidBeforeSeconds = 3600;
constexpr long kValidForSeconds = 24 * 3600;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

std::string openssl_error(const std::string& what) {
  const unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return "test CA: " + what + (e != 0 ? std::string(": ") + buf : std::string());
}

KeyPtr new_key() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, its validity and serial set,
// not yet signed and without extensions.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long not_before = -kValidBeforeSeconds,
                 long not_after = kValidForSeconds) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return nullptr;
  serial >>= 1;  // a positive serial number
  if (X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1)
    return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1)
    return nullptr;
  return cert;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

struct TestCa::Keys {
  KeyPtr key;
  CertPtr cert;
};

std::expected<TestCa, std::string> TestCa::make(const std::string& common_name) {
  auto keys = std::make_shared<Keys>();
  keys->key = new_key();
  if (!keys->key) return std::unexpected(openssl_error("cannot make a key"));
  keys->cert = new_cert(keys->key.get(), common_name);
  X509* c = keys->cert.get();
  if (c == nullptr || X509_set_issuer_name(c, X509_get_subject_name(c)) != 1 ||
      !add_ext(c, c, NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(c, c, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(c, c, NID_subject_key_identifier, "hash") || X509_sign(c, keys->key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("cannot make the CA certificate"));
  std::string pem = pem_of(c);
  if (pem.empty()) return std::unexpected(openssl_error("cannot write the CA certificate"));
  return TestCa(std::move(keys), std::move(pem));
}

std::expected<Issued, std::string> TestCa::issue(const std::vector<std::string>& dns_names,
                                                 const std::vector<std::string>& ip_addresses) const {
  return issue_for(dns_names, ip_addresses, -kValidBeforeSeconds, kValidForSeconds);
}

std::expected<Issued, std::string> TestCa::issue_expired(const std::vector<std::string>& dns_names,
                                                         const std::vector<std::string>& ip_addresses) const {
  return issue_for(dns_names, ip_addresses, -2 * kValidForSeconds, -kValidBeforeSeconds);
}

std::expected<Issued, std::string> TestCa::self_signed(const std::string& dns_name) {
  KeyPtr key = new_key();
  if (!key) return std::unexpected(openssl_error("cannot make a key"));
  CertPtr cert = new_cert(key.get(), dns_name);
  X509* c = cert.get();
  if (c == nullptr || X509_set_issuer_name(c, X509_get_subject_name(c)) != 1 ||
      !add_ext(c, c, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(c, c, NID_key_usage, "critical,digitalSignature") || !add_ext(c, c, NID_ext_key_usage, "serverAuth") ||
      !add_ext(c, c, NID_subject_alt_name, "DNS:" + dns_name) || X509_sign(c, key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("cannot make a self-signed certificate"));
  Issued out{pem_of(c), pem_of(key.get())};
  if (out.cert_pem.empty() || out.key_pem.empty()) return std::unexpected(openssl_error("cannot write a certificate"));
  return out;
}

std::expected<Issued, std::string> TestCa::issue_for(const std::vector<std::string>& dns_names,
                                                     const std::vector<std::string>& ip_addresses, long not_before,
                                                     long not_after) const {
  KeyPtr key = new_key();
  if (!key) return std::unexpected(openssl_error("cannot make a key"));
  const std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses.front()) : dns_names.front();
  CertPtr cert = new_cert(key.get(), cn, not_before, not_after);
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& a : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  X509* c = cert.get();
  X509* ca = keys_->cert.get();
  if (c == nullptr || X509_set_issuer_name(c, X509_get_subject_name(ca)) != 1 ||
      !add_ext(c, ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(c, ca, NID_key_usage, "critical,digitalSignature") ||
      !add_ext(c, ca, NID_ext_key_usage, "serverAuth") || (!san.empty() && !add_ext(c, ca, NID_subject_alt_name, san)) ||
      !add_ext(c, ca, NID_authority_key_identifier, "keyid") || X509_sign(c, keys_->key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("cannot issue a certificate"));
  Issued out{pem_of(c), pem_of(key.get())};
  if (out.cert_pem.empty() || out.key_pem.empty()) return std::unexpected(openssl_error("cannot write a certificate"));
  return out;
}

std::expected<const TestCa*, std::string> trust_process_ca() {
  static std::once_flag once;
  static std::expected<TestCa, std::string> ca = std::unexpected(std::string("test CA: not made"));
  static std::unique_ptr<TempDir> dir;
  static std::filesystem::path file;
  static std::mutex mu;  // a leaf lock over writing the file again
  std::call_once(once, [] {
    ca = TestCa::make("Quillory Test CA");
    if (!ca) return;
    dir = std::make_unique<TempDir>();
    file = dir->path() / "ca.pem";
    std::ofstream(file, std::ios::trunc) << ca->cert_pem();
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  });
  if (!ca) return std::unexpected(ca.error());
  // A test that entered a mount namespace of its own since the file was
  // written has a fresh /tmp: the file is written again at the same path,
  // so SSL_CERT_FILE keeps naming the CA there.
  std::lock_guard lock(mu);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::trunc);
    out << ca->cert_pem();
    if (!out.flush()) return std::unexpected("test CA: cannot write " + file.string());
  }
  return &*ca;
}

}  // namespace quillory_testing::account
