#pragma once

// A stand-in for the update server in tests: HTTPS with a certificate of
// the process's test CA (see testing/account/test_ca.h) on a loopback port,
// serving the board package and its manifest, signed with a minisign key
// made for this double by the minisign program:
//
//   GET /kvm/latest.json → {"url": "<url()>/kvm/quillory-kvm.tgz", "sha256",
//                           "version", "signature": "<minisign signature file>"}
//   GET /kvm/quillory-kvm.tgz → the package
//
//   auto update = quillory_testing::kvm::UpdateDouble::start(package, "1.4.0");
//   kvm::PackageSite site{(*update)->url(), (*update)->signing_key()};
//   (*update)->set_manifest(json);   // any manifest instead of the signed one
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "testing/account/account_double.h"
#include "testing/temp_dir.h"

namespace quillory_testing::kvm {

class UpdateDouble {
 public:
  static std::expected<std::unique_ptr<UpdateDouble>, std::string> start(std::vector<std::uint8_t> package,
                                                                         std::string version);

  // "https://127.0.0.1:<port>"
  std::string url() const { return server_->url(); }
  // The public key line that signs the packages.
  const std::string& signing_key() const { return key_; }
  account::AccountDouble& server() { return *server_; }

  // The manifest that a package of these bytes gets: url, sha256 (lower
  // case), version and the signature of `signed_bytes`.
  std::expected<quillory_base::json::Value, std::string> manifest_for(const std::vector<std::uint8_t>& signed_bytes,
                                                                       const std::string& version);
  // The manifest the board's self-update reads: the same members, the
  // signature file in standard base64; `legacy` signs the bytes themselves
  // instead of their hash, and `trusted` is the trusted comment.
  std::expected<quillory_base::json::Value, std::string> board_manifest_for(
      const std::vector<std::uint8_t>& signed_bytes, const std::string& version, bool legacy = false,
      const std::string& trusted = "");
  // The public key line of another key pair, made on first use.
  std::expected<std::string, std::string> other_key();
  // Serves `bytes` as the package from now on (the manifest as it is).
  void set_package(std::vector<std::uint8_t> bytes);
  // Serves this manifest from now on.
  void set_manifest(quillory_base::json::Value manifest);

 private:
  UpdateDouble() = default;

  std::expected<std::string, std::string> sign(const std::vector<std::uint8_t>& bytes, const std::string& version,
                                              bool legacy, const std::string& trusted);

  TempDir keys_;
  std::string key_;
  mutable std::mutex mu_;  // guards below
  std::string package_;
  quillory_base::json::Value manifest_;
  // Last, so that it goes first: its threads run the routes, which read the
  // members above, and it joins them before any of those is destroyed.
  std::unique_ptr<account::AccountDouble> server_;
};

}  // namespace quillory_testing::kvm
