#pragma once

// Certificate authorities made at run time for tests of HTTPS: a CA of its
// own, and server certificates it issues for the names and addresses a
// double listens on. Nothing is read from or written to the system's store.
//
//   auto ca = quillory_testing::account::TestCa::make("Test CA");
//   auto leaf = ca->issue({"localhost"}, {"127.0.0.1"});   // PEM certificate and key
//   auto other = ca->issue({"other.example"}, {});          // names no address: a wrong host
//
//   quillory_testing::account::trust_process_ca();          // SSL_CERT_FILE names the process's CA
//
// OpenSSL's default verify paths, which the product's HTTPS clients use, take
// their file from SSL_CERT_FILE; trust_process_ca() makes one CA per process,
// writes its certificate to a file and points SSL_CERT_FILE at it (once, for
// the rest of the process), so every client built afterwards trusts it. A
// later call from a fresh mount namespace (a fresh /tmp) writes the file
// again at the same path.
// Call it before the first client is built: the account double does so in
// start().
//
// Thread-safety: a TestCa is immutable once made. trust_process_ca may be
// called from any thread; its first call changes the process environment,
// so it belongs before other threads read the environment (the account
// double's start() makes it before any thread of its own runs).

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quillory_testing::account {

// A certificate and its private key, both PEM.
struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  // A fresh key pair (P-256) and a self-signed CA certificate valid from an
  // hour ago for a day.
  static std::expected<TestCa, std::string> make(const std::string& common_name);

  // A server certificate signed by this CA, its subject alternative names the
  // given DNS names and IP addresses (text form), valid like the CA.
  std::expected<Issued, std::string> issue(const std::vector<std::string>& dns_names,
                                           const std::vector<std::string>& ip_addresses) const;

  // The same, its validity ended an hour ago.
  std::expected<Issued, std::string> issue_expired(const std::vector<std::string>& dns_names,
                                                   const std::vector<std::string>& ip_addresses) const;
  // A certificate signed by its own key, for `dns_name`.
  static std::expected<Issued, std::string> self_signed(const std::string& dns_name);

  const std::string& cert_pem() const { return cert_pem_; }

 private:
  std::expected<Issued, std::string> issue_for(const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses, long not_before,
                                               long not_after) const;
  struct Keys;
  TestCa(std::shared_ptr<const Keys> keys, std::string cert_pem) : keys_(std::move(keys)), cert_pem_(std::move(cert_pem)) {}
  std::shared_ptr<const Keys> keys_;
  std::string cert_pem_;
};

// The process's CA, made on first use; its certificate file is what
// SSL_CERT_FILE names from then on. Fails only when OpenSSL cannot make it.
std::expected<const TestCa*, std::string> trust_process_ca();

}  // namespace quillory_testing::account
