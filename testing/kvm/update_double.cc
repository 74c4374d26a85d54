#include "testing/kvm/update_double.h"

#include <fstream>

#include "core/crypto/primitives.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "testing/files.h"
#include "testing/kvm/board_double.h"
#include "testing/locked.h"

namespace quillory_testing::kvm {

namespace {

constexpr const char kPackagePath[] = "/kvm/quillory-kvm.tgz";

}  // namespace

std::expected<std::unique_ptr<UpdateDouble>, std::string> UpdateDouble::start(std::vector<std::uint8_t> package,
                                                                               std::string version) {
  std::unique_ptr<UpdateDouble> d(new UpdateDouble());
  const auto dir = d->keys_.path().string();
  if (auto made = run_tool({"minisign", "-G", "-W", "-p", dir + "/pub", "-s", dir + "/sec"}); !made)
    return std::unexpected("update double: minisign -G: " + made.error());
  const std::string pub = slurp(d->keys_.path() / "pub");
  d->key_ = std::string(quillory_base::text::trim_ascii(pub.substr(pub.find('\n') + 1)));
  auto server = account::AccountDouble::start({.https = true});
  if (!server) return std::unexpected(server.error());
  d->server_ = std::move(*server);
  auto manifest = d->manifest_for(package, version);
  if (!manifest) return std::unexpected(manifest.error());
  d->manifest_ = std::move(*manifest);
  d->package_.assign(package.begin(), package.end());
  UpdateDouble* raw = d.get();
  d->server_->route("GET", "/kvm/latest.json", [raw](const account::Request&) {
    std::lock_guard lock(raw->mu_);
    return account::Reply::json(raw->manifest_);
  });
  d->server_->route("GET", kPackagePath, [raw](const account::Request&) {
    std::lock_guard lock(raw->mu_);
    return account::Reply::text(raw->package_, 200, "application/gzip");
  });
  return d;
}

std::expected<std::string, std::string> UpdateDouble::sign(const std::vector<std::uint8_t>& bytes,
                                                          const std::string& version, bool legacy,
                                                          const std::string& trusted) {
  const auto file = keys_.path() / "package";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  std::filesystem::remove(keys_.path() / "package.minisig");
  std::vector<std::string> argv = {"minisign", "-S", "-s", (keys_.path() / "sec").string(), "-m", file.string(),
                                   "-t", trusted.empty() ? "quillory-kvm " + version : trusted};
  if (legacy) argv.push_back("-l");
  if (auto signed_ = run_tool(argv); !signed_) return std::unexpected("update double: minisign -S: " + signed_.error());
  return slurp(keys_.path() / "package.minisig");
}

std::expected<json::Value, std::string> UpdateDouble::manifest_for(const std::vector<std::uint8_t>& signed_bytes,
                                                                   const std::string& version) {
  auto signature = sign(signed_bytes, version, false, "");
  if (!signature) return std::unexpected(signature.error());
  return json::Value{{"url", url() + kPackagePath},
                     {"sha256", quillory_base::text::hex_encode(quillory_core::crypto::sha256(signed_bytes))},
                     {"version", version},
                     {"signature", *signature}};
}

std::expected<json::Value, std::string> UpdateDouble::board_manifest_for(const std::vector<std::uint8_t>& signed_bytes,
                                                                         const std::string& version, bool legacy,
                                                                         const std::string& trusted) {
  auto signature = sign(signed_bytes, version, legacy, trusted);
  if (!signature) return std::unexpected(signature.error());
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(signature->data()),
                                           signature->size());
  return json::Value{{"url", url() + kPackagePath},
                     {"sha256", quillory_base::text::hex_encode(quillory_core::crypto::sha256(signed_bytes))},
                     {"version", version},
                     {"signature", quillory_base::text::base64(file)}};
}

std::expected<std::string, std::string> UpdateDouble::other_key() {
  const auto dir = keys_.path() / "other";
  if (!std::filesystem::exists(dir / "pub")) {
    std::filesystem::create_directories(dir);
    if (auto made = run_tool({"minisign", "-G", "-W", "-p", (dir / "pub").string(), "-s", (dir / "sec").string()});
        !made)
      return std::unexpected("update double: minisign -G: " + made.error());
  }
  const std::string pub = slurp(dir / "pub");
  return std::string(quillory_base::text::trim_ascii(pub.substr(pub.find('\n') + 1)));
}

void UpdateDouble::set_package(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  package_.assign(bytes.begin(), bytes.end());
}

void UpdateDouble::set_manifest(json::Value manifest) { set_locked(mu_, manifest_, std::move(manifest)); }

}  // namespace quillory_testing::kvm
