// The enrolment of kvm.h: the package for the board, and add() with its
// steps.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/shared/account/kvm.h"
#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "base/version.h"
#include "core/crypto/minisign.h"
#include "core/crypto/primitives.h"
#include "core/fsutil.h"
#include "core/update_site.h"
#include "desktop_helper/protocol/protocol.h"

namespace quillory::account::kvm {

namespace minisign = quillory_core::crypto::minisign;

namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::kvm"); }

constexpr std::string_view kDamagedDigest = "The KVM package is damaged (its SHA-256 is not correct).";
constexpr std::string_view kDamagedSignature = "The KVM package is damaged (its signature is not correct).";
constexpr std::string_view kLocalSuffix = ".local";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Up to one byte more than `limit` of `path`: enough to tell a file that is
// too large without reading all of it.
std::expected<std::vector<std::uint8_t>, std::string> read_local(const std::string& path,
                                                                 std::size_t limit = kMaxPackage) {
  quillory_base::proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(fmt::format("{}: {}", path, sys::errno_text(errno)));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[64 * 1024];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("{}: {}", path, sys::errno_text(errno)));
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string status_text(std::uint16_t status) { return fmt::format("the server answered {}", status); }

// A minisign signature file is four short lines; anything longer is not one.
constexpr std::size_t kMaxSignatureFile = 4096;

// `signature` (a minisign signature file's text) by the site's key over `package`.
bool signature_ok(const PackageSite& site, std::string_view signature, std::span<const std::uint8_t> package) {
  auto key = minisign::read_public_key(site.signing_key);
  auto sig = minisign::read_signature(signature);
  return key && sig && minisign::verify(*key, *sig, package).has_value();
}

// The signature that the manifest carries, checked against the site's key.
bool signed_by(const PackageSite& site, const json::Value& manifest, std::span<const std::uint8_t> package) {
  auto sig_text = manifest.find("signature");
  if (sig_text == manifest.end() || !sig_text->is_string()) return false;
  return signature_ok(site, sig_text->get_ref<const std::string&>(), package);
}

// A package file the user picked, taken only with a signature by the site's
// key in the file beside it.
std::expected<Package, CmdError> picked_file(const PackageSite& site, const std::string& path) {
  if (site.signing_key.empty()) return std::unexpected(fail(std::string(kNoUpdateKey)));
  auto bytes = read_local(path);
  if (!bytes) return std::unexpected(fail(bytes.error()));
  if (bytes->size() > kMaxPackage) return std::unexpected(fail("The KVM package is too large."));
  const std::string sig_path = path + std::string(kSignatureSuffix);
  auto sig = read_local(sig_path, kMaxSignatureFile);
  if (!sig) return std::unexpected(fail(sig.error()));
  const std::string_view sig_text(reinterpret_cast<const char*>(sig->data()), sig->size());
  if (!signature_ok(site, sig_text, *bytes)) return std::unexpected(fail(std::string(kDamagedSignature)));
  logger()->info("kvm: the package is the picked file {}, its signature checked", path);
  return Package{.bytes = std::move(*bytes), .version = {}};
}

boost::asio::awaitable<std::expected<Package, CmdError>> download(const PackageSite& site) {
  if (site.signing_key.empty()) co_return std::unexpected(fail(std::string(kNoUpdateKey)));
  http::Client client({.user_agent = std::string("Quillory/") + quillory_base::kVersion,
                       .connect_timeout = kDownloadConnectTimeout,
                       .max_body = kMaxPackage + 1});
  if (const auto& broken = client.setup_error()) co_return std::unexpected(fail(*broken));

  // The manifest.
  http::Request ask{.url = site.url + "/kvm/latest.json", .timeout = kDownloadTimeout, .clock = site.clock};
  auto asking = client.send(std::move(ask));
  auto answer = co_await std::move(asking);
  if (!answer || (answer->status >= 400 && answer->status <= 599)) {
    const std::string why = answer ? status_text(answer->status) : answer.error().text;
    co_return std::unexpected(fail(fmt::format("No KVM package on the download site ({}).", why)));
  }
  auto manifest = json::parse(answer->body);
  if (!manifest) co_return std::unexpected(fail(manifest.error().to_string()));
  const auto url = manifest->is_object() ? manifest->value("url", json::Value()) : json::Value();
  const auto digest = manifest->is_object() ? manifest->value("sha256", json::Value()) : json::Value();
  if (!url.is_string() || !digest.is_string()) co_return std::unexpected(fail("The KVM package manifest is not complete."));
  if (!site.url.starts_with("https://") || !url.get<std::string>().starts_with(site.url + "/"))
    co_return std::unexpected(fail("The KVM package manifest points to another site."));

  // The package, then its digest and its signature.
  http::Request get{.url = url.get<std::string>(), .timeout = kDownloadTimeout, .clock = site.clock};
  auto getting = client.send(std::move(get));
  auto got = co_await std::move(getting);
  if (!got || (got->status >= 400 && got->status <= 599)) {
    const std::string why = got ? status_text(got->status) : got.error().text;
    co_return std::unexpected(fail(fmt::format("The download of the KVM package failed ({}).", why)));
  }
  Package out{.bytes = std::vector<std::uint8_t>(got->body.begin(), got->body.end())};
  got->body.clear();
  if (hex(quillory_core::crypto::sha256(out.bytes)) != text::ascii_lower(digest.get<std::string>()))
    co_return std::unexpected(fail(std::string(kDamagedDigest)));
  if (!signed_by(site, *manifest, out.bytes)) co_return std::unexpected(fail(std::string(kDamagedSignature)));
  const auto version = manifest->value("version", json::Value());
  if (version.is_string()) out.version = version.get<std::string>();
  co_return out;
}

// The name the machine gets: the typed one, else the board's mDNS name
// without ".local", else "NanoKVM".
std::string machine_name(std::string_view typed, const json::Value& info) {
  if (auto t = text::trim(typed); !t.empty()) return std::string(t);
  if (info.is_object()) {
    if (auto it = info.find("mdns"); it != info.end() && it->is_string()) {
      std::string_view n = it->get_ref<const std::string&>();
      while (n.ends_with(kLocalSuffix)) n.remove_suffix(kLocalSuffix.size());
      // An mDNS name of ".local" alone leaves nothing to call the machine.
      if (!n.empty()) return std::string(n);
    }
  }
  return "NanoKVM";
}

bool is_string(const json::Value& v, const char* key, std::string_view want) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

json::Value member_or_null(const json::Value& v, const char* key) {
  if (!v.is_object()) return json::Value();
  auto it = v.find(key);
  return it == v.end() ? json::Value() : *it;
}

// A machine token the board's enrolment takes: the account's prefix, and
// nothing that would end its line in the script.
bool machine_token(const json::Value& token) {
  if (!token.is_string()) return false;
  const auto& t = token.get_ref<const std::string&>();
  const auto prefix = quillory_desktop_helper::protocol::kMachineTokenPrefix;
  return t.size() >= prefix.size() && t.starts_with(prefix) && t.find_first_of("\r\n") == std::string::npos;
}

std::string script_name(std::string_view kind) {
  return fmt::format("quillory-{}-{}.sh", kind, static_cast<std::uint32_t>(quillory_core::fsutil::random_u64()));
}

}  // namespace

PackageSite default_site() { return {std::string(quillory_core::kUpdateSite), std::string(quillory_core::kUpdateSigningKey)}; }

CmdError fail(std::string text) { return CmdError::local(std::move(text)); }

void progress(Account& a, const Step& step) {
  auto emit = a.hook(&Hooks::emit);
  if (emit) emit("kvm-progress", json::Value{{"step", step.step}, {"text", step.text}}.dump());
}

boost::asio::awaitable<std::expected<Package, CmdError>> package(PackageSite site, std::optional<std::string> picked) {
  if (const auto& broken = api::client().setup_error())
    co_return std::unexpected(CmdError::from(api::ApiError(api::TransportError{*broken})));
  if (picked) co_return picked_file(site, *picked);
  if (auto local = sys::env("QUILLORY_KVM_PACKAGE")) {
    const std::string path(*local);
    logger()->warn("kvm: the package is the local file {}, not a download (QUILLORY_KVM_PACKAGE)", path);
    auto bytes = read_local(path);
    if (!bytes) co_return std::unexpected(fail(bytes.error()));
    co_return Package{.bytes = std::move(*bytes),
                      .version = std::string(sys::env("QUILLORY_KVM_PACKAGE_VERSION").value_or(""))};
  }
  co_return co_await download(site);
}

json::Value package_source(const PackageSite& site) {
  const auto local = sys::env("QUILLORY_KVM_PACKAGE");
  return json::Value{{"has_key", !site.signing_key.empty()},
                     {"local_file", local ? json::Value(std::string(*local)) : json::Value()},
                     {"site", site.url}};
}

boost::asio::awaitable<std::expected<json::Value, CmdError>> add(AddInput in, AddContext context) {
  auto announce = [&](const Step& step) {
    if (context.progress) context.progress(step);
  };
  if (in.server.find_first_of("'\n") != std::string::npos)
    co_return std::unexpected(fail("The account server address is not valid."));

  // Sign in and check the model.
  announce(kSignIn);
  auto signing_in = NanoKvm::sign_in(in.host, in.user, in.password, context.known_kvms, context.pins);
  auto board = co_await std::move(signing_in);
  if (!board) co_return std::unexpected(board.error());
  auto asking_hardware = board->get("/api/vm/hardware");
  const json::Value hardware = (co_await std::move(asking_hardware)).value_or(json::Value());
  auto asking_info = board->get("/api/vm/info");
  const json::Value info = (co_await std::move(asking_info)).value_or(json::Value());
  if (!is_string(hardware, "version", "Pro") || !is_string(info, "arch", "aarch64"))
    co_return std::unexpected(fail("Quillory mode needs a NanoKVM-Pro. This KVM is another model."));
  const std::string name = machine_name(in.name, info);

  // The package.
  announce(kPackage);
  auto getting = package(context.site, in.package_file);
  auto pkg = co_await std::move(getting);
  if (!pkg) co_return std::unexpected(pkg.error());
  if (pkg->bytes.size() > kMaxPackage) co_return std::unexpected(fail("The KVM package is too large."));

  // The install, which ends with the board's key proof and self-test.
  announce(kInstall);
  std::string output;
  {
    // Keys in this order (nlohmann sorts them): name, password, user.
    const std::string setup = json::Value{{"name", name}, {"password", in.password.reveal()}, {"user", in.user}}.dump();
    auto running = board->run_script(script_name("install"), install_script(pkg->bytes, setup, in.server));
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(ran.error());
    output = std::move(*ran);
  }
  pkg->bytes.clear();
  if (output.find("QUILLORY_FAILED") != std::string::npos)
    co_return std::unexpected(fail("The install on the KVM failed:\n" + tail(output)));
  auto proof = json::parse(marked(output, "QUILLORY_PROOF").value_or(""));
  if (!proof) co_return std::unexpected(fail("The KVM gave no key proof:\n" + tail(output)));
  const json::Value check = json::parse(marked(output, "QUILLORY_CHECK").value_or("")).value_or(json::Value());

  // The account registers the board and answers with its machine token.
  announce(kAccount);
  // Keys in this order (sorted): allow_agent, app_version, name, platform, proof, public_key.
  json::Value body{{"allow_agent", in.allow_agent},
                   {"app_version", pkg->version},
                   {"name", name},
                   {"platform", "nanokvm"},
                   {"proof", member_or_null(*proof, "proof")},
                   {"public_key", member_or_null(*proof, "public_key")}};
  auto calling = context.call(http::Method::Post, "/v1/machines/kvm", std::move(body));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value token = member_or_null(*answer, "token");
  if (!machine_token(token)) co_return std::unexpected(fail("The account server gave no machine token."));

  // The board's service enrols with the token (on its standard input) and starts.
  announce(kStart);
  const Secret machine(token.get<std::string>());
  auto enrolling = board->run_script(script_name("enroll"), enroll_script(in.server, in.email, machine.reveal()));
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return std::unexpected(enrolled.error());
  if (enrolled->find("QUILLORY_FAILED") != std::string::npos || marked(*enrolled, "QUILLORY_STATE") != "active")
    co_return std::unexpected(fail("Quillory did not start on the KVM:\n" + tail(*enrolled)));

  logger()->info("kvm: added to the account (host: {}, name: {})", in.host, name);
  co_return json::Value{{"check", check}, {"device_id", member_or_null(*answer, "device_id")}, {"name", name}};
}

}  // namespace quillory::account::kvm
