#include "desktop_helper/linux/nanokvm/update.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/log/log.h"
#include "base/proc/owned.h"
#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "base/version.h"
#include "core/crypto/minisign.h"
#include "core/crypto/primitives.h"
#include "core/update_site.h"
#include "desktop_helper/linux/nanokvm/internal/files.h"

namespace quillory_desktop_helper::linux::nanokvm::update {

namespace crypto = quillory_core::crypto;
namespace minisign = quillory_core::crypto::minisign;

std::atomic<std::size_t> LIVE{0};

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::nanokvm::update");
  return log;
}

std::string current_of(const Settings& s) {
  return s.current_version.empty() ? std::string(quillory_base::kVersion) : s.current_version;
}

// stderr of a child as a reason: lossy UTF-8, trimmed.
std::string reason_of(const std::string& bytes) { return std::string(text::trim(text::from_utf8_lossy(bytes))); }

std::string io_text(const std::error_code& ec) { return ec.message(); }

bool read_bytes(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

using internal::replace_file;

// The top-level entries a package must hold, and what each must be.
struct Entry {
  const char* name;
  fs::file_type type;
  const char* kind;
};
constexpr Entry kEntries[] = {
    {kProgram, fs::file_type::regular, "a regular file"},
    {kLib, fs::file_type::directory, "a folder"},
    {kUnitName, fs::file_type::regular, "a regular file"},
};

}  // namespace

std::optional<std::array<std::uint64_t, 3>> parse_version(std::string_view t) {
  t = text::trim(t);
  std::array<std::uint64_t, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = t.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = t.substr(0, dot);
    t = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  return v;
}

bool wanted(std::string_view manifest, std::string_view current, std::string_view installed) {
  const auto m = parse_version(manifest);
  const auto c = parse_version(current);
  if (!m || !c || !(*m > *c)) return false;
  return text::trim(manifest) != text::trim(installed);
}

std::optional<std::string_view> origin(std::string_view url) {
  std::size_t scheme = 0;
  if (url.starts_with("https://")) {
    scheme = 8;
  } else if (url.starts_with("http://")) {
    scheme = 7;
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/', scheme);
  return slash == std::string_view::npos ? url : url.substr(0, slash);
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto oa = origin(a);
  const auto ob = origin(b);
  return oa && ob && text::ascii_lower(*oa) == text::ascii_lower(*ob);
}

std::expected<std::string, std::string> b64_text(std::string_view t) {
  auto bytes = text::base64_decode(text::trim(t));
  if (!bytes) return std::unexpected(bytes.error());
  std::string out(bytes->begin(), bytes->end());
  if (!text::is_valid_utf8(out)) return std::unexpected(std::string("the decoded text is not UTF-8"));
  return out;
}

std::expected<void, std::string> verify_with(std::span<const std::uint8_t> package, std::string_view sha256,
                                             std::string_view signature, std::string_view key) {
  const std::string digest = text::hex_encode(crypto::sha256(package));
  const std::string_view given = text::trim(sha256);
  if (given.size() != digest.size() || text::ascii_lower(given) != digest)
    return std::unexpected(std::string("the SHA-256 of the package is not correct"));
  auto public_key = minisign::read_public_key(text::trim(key));
  if (!public_key) return std::unexpected("the update key: " + public_key.error());
  auto file = b64_text(signature);
  if (!file) return std::unexpected(file.error());
  auto sig = minisign::read_signature(*file);
  if (!sig) return std::unexpected("the signature: " + sig.error());
  if (auto ok = minisign::verify(*public_key, *sig, package); !ok)
    return std::unexpected("the signature is not correct: " + ok.error());
  return {};
}

std::expected<void, std::string> unpack(std::span<const std::uint8_t> package, const fs::path& work) {
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return std::unexpected(io_text(ec));
  const fs::path archive = work / "package.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    out.flush();
    if (!out) return std::unexpected("cannot write " + archive.string());
  }
  // Without -P tar strips a leading "/" (members stay inside `work`) and
  // refuses members with "..".
  proc::Command tar("tar");
  tar.args({"-xzf", archive.string(), "--no-same-owner", "-C", work.string()});
  auto ran = proc::run_captured(std::move(tar));
  fs::remove(archive, ec);
  if (!ran) return std::unexpected("tar: " + ran.error().text);
  if (!ran->status.success()) return std::unexpected("tar: " + reason_of(ran->err));
  for (const Entry& e : kEntries) {
    const auto type = fs::symlink_status(work / e.name, ec).type();
    if (type == fs::file_type::not_found || type == fs::file_type::none)
      return std::unexpected(std::string("the package has no ") + e.name);
    if (type != e.type) return std::unexpected(std::string("the package's ") + e.name + " is not " + e.kind);
  }
  return {};
}

std::expected<void, std::string> try_binary(const fs::path& work, std::string_view version,
                                            std::chrono::seconds limit) {
  proc::Command trial((work / kProgram).string());
  trial.arg("kvm-status").env("LD_LIBRARY_PATH", (work / kLib).string());
  auto ran = proc::run_captured(std::move(trial), limit);
  if (!ran && ran.error().kind == proc::RunError::Kind::TimedOut)
    return std::unexpected("the new binary failed: no answer in " + std::to_string(limit.count()) + " s");
  if (!ran) return std::unexpected("the new binary does not start: " + ran.error().text);
  if (!ran->status.success()) return std::unexpected("the new binary failed: " + reason_of(ran->err));
  // The manifest's version is not signed: the program itself must say it is
  // that version, or an old signed package could pass as a new one.
  std::string shown;
  if (auto status = json::parse(text::trim(ran->out)); status && status->is_object()) {
    auto it = status->find("version");
    if (it != status->end() && it->is_string()) shown = it->get<std::string>();
  }
  if (shown != version)
    return std::unexpected("the new binary is version " + shown + ", not " + std::string(version));
  return {};
}

std::expected<void, std::string> install(const fs::path& dir, const fs::path& work, const fs::path& unit) {
  std::error_code ec;
  const fs::path lib = dir / kLib, lib_prev = dir / "lib.prev";
  fs::remove_all(lib_prev, ec);
  if (fs::exists(fs::symlink_status(lib, ec))) {
    fs::rename(lib, lib_prev, ec);
    if (ec) return std::unexpected("lib: " + io_text(ec));
  }
  fs::rename(work / kLib, lib, ec);
  if (ec) {
    const std::string why = io_text(ec);
    std::error_code ignored;
    fs::rename(lib_prev, lib, ignored);
    return std::unexpected("the new lib: " + why);
  }
  const fs::path program = dir / kProgram, program_prev = dir / (std::string(kProgram) + ".prev");
  fs::create_hard_link(program, program_prev, ec);
  if (ec) {
    std::error_code ignored;
    fs::copy_file(program, program_prev, fs::copy_options::overwrite_existing, ignored);
  }
  fs::rename(work / kProgram, program, ec);
  if (ec) return std::unexpected("the binary: " + io_text(ec));
  std::string new_unit, old_unit;
  if (!read_bytes(work / kUnitName, new_unit))
    return std::unexpected("the unit: " + std::error_code(errno, std::system_category()).message());
  if (!read_bytes(unit, old_unit) || old_unit != new_unit) {
    if (auto w = replace_file(unit, new_unit, fs::perms(0644)); !w) return std::unexpected("the unit: " + w.error());
    proc::Command reload("systemctl");
    reload.arg("daemon-reload");
    if (auto child = proc::OwnedChild::spawn(reload)) (void)child->get().wait();
  }
  fs::remove_all(work, ec);
  return {};
}

http::Client client(const Settings& settings) {
  return http::Client({.user_agent = "Quillory-kvm/" + current_of(settings),
                       .connect_timeout = settings.connect_limit,
                       // One byte past the limit is read, so that the size test sees it; the
                       // manifest always fits.
                       .max_body = std::max<std::size_t>(settings.max_package + 1, 1 << 20)});
}

boost::asio::awaitable<void> wait_idle(rt::Clock& clock, std::chrono::seconds poll) {
  while (LIVE.load() != 0) co_await rt::sleep_for(clock, poll);
}

boost::asio::awaitable<void> wait_idle(std::chrono::seconds poll) { co_await wait_idle(rt::system_clock(), poll); }

std::string_view signing_key(const Settings& settings) {
  return settings.signing_key ? std::string_view(*settings.signing_key)
                              : std::string_view(quillory_core::kUpdateSigningKey);
}

boost::asio::awaitable<std::expected<Outcome, std::string>> check(const Settings& settings, std::string manifest_url,
                                                                   fs::path install_dir, fs::path state_dir) {
  rt::Clock& clock = settings.clock != nullptr ? *settings.clock : rt::system_clock();
  // Without a key every package counts as unsigned: nothing is worth fetching.
  const std::string key(signing_key(settings));
  if (key.empty()) co_return std::unexpected(std::string(kNoKey));
  const http::Client c = client(settings);
  if (c.setup_error()) co_return std::unexpected(*c.setup_error());

  http::Request manifest_request{.url = manifest_url, .timeout = settings.manifest_limit};
  auto answer = co_await c.send(std::move(manifest_request));
  if (!answer) co_return std::unexpected("the manifest: " + answer.error().text);
  if (answer->status >= 400 && answer->status <= 599)
    co_return std::unexpected("the manifest: HTTP " + std::to_string(answer->status));
  auto read = json::read<Manifest>(answer->body);
  if (!read) co_return std::unexpected("the manifest: " + read.error().to_string());
  const Manifest manifest = std::move(*read);

  if (!wanted(manifest.version, current_of(settings), load_state(state_dir).installed)) {
    logger()->debug("kvm update: no newer version version={}", manifest.version);
    co_return NothingToDo{};
  }
  if (!same_origin(manifest_url, manifest.url))
    co_return std::unexpected("the package is on another site: " + manifest.url);
  if (manifest.signature.empty()) co_return std::unexpected("the package " + manifest.version + " has no signature");

  co_await wait_idle(clock, settings.idle_poll);
  logger()->info("kvm update: download version={}", manifest.version);
  http::Request package_request{.url = manifest.url, .timeout = settings.package_limit};
  auto package = co_await c.send(std::move(package_request));
  if (!package) {
    // The client refuses a body above its limit: that is a package too large.
    if (package.error().text == "answer too large")
      co_return std::unexpected(std::string("the package is too large"));
    co_return std::unexpected("the package: " + package.error().text);
  }
  if (package->status >= 400 && package->status <= 599)
    co_return std::unexpected("the package: HTTP " + std::to_string(package->status));
  if (package->body.size() > settings.max_package) co_return std::unexpected(std::string("the package is too large"));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package->body.data()),
                                            package->body.size());

  // Nothing of the package touches the disk or runs before this proof.
  if (auto proven = verify_with(bytes, manifest.sha256, manifest.signature, key); !proven)
    co_return std::unexpected(proven.error());

  const fs::path work = install_dir / kWorkFolder;
  auto blocking = [&]() -> std::expected<void, std::string> {
    if (auto r = unpack(bytes, work); !r) return r;
    return try_binary(work, manifest.version, settings.trial_limit);
  };
  if (auto r = co_await rt::spawn_blocking(std::move(blocking)); !r) co_return std::unexpected(r.error());
  co_await wait_idle(clock, settings.idle_poll);
  auto installing = [&]() { return install(install_dir, work, settings.unit); };
  if (auto r = co_await rt::spawn_blocking(std::move(installing)); !r) co_return std::unexpected(r.error());
  save_state(state_dir, State{manifest.version});
  co_return Installed{manifest.version};
}

boost::asio::awaitable<void> run(Settings settings, std::string manifest_url, fs::path install_dir,
                                 fs::path state_dir) {
  rt::Clock& clock = settings.clock != nullptr ? *settings.clock : rt::system_clock();
  if (signing_key(settings).empty()) {
    logger()->info(kNoKeyLine);
    co_return;
  }
  co_await rt::sleep_for(clock, settings.first_delay);
  for (;;) {
    auto pass = co_await check(settings, manifest_url, install_dir, state_dir);
    if (pass) {
      if (const auto* done = std::get_if<Installed>(&*pass)) {
        logger()->info("kvm update: installed; the service starts again version={}", done->version);
        logger()->flush();
        // The service manager starts the new program; nothing of this one
        // needs an orderly end.
        std::_Exit(0);
      }
    } else {
      logger()->warn("kvm update: failed error={}", pass.error());
    }
    co_await rt::sleep_for(clock, settings.period);
  }
}

std::optional<rt::Thread> spawn(const fs::path& state_dir) {
  if (quillory_base::sys::env("QUILLORY_KVM_AUTO_UPDATE") == std::optional<std::string_view>("0")) {
    logger()->info("kvm update: off (QUILLORY_KVM_AUTO_UPDATE=0)");
    return std::nullopt;
  }
  if (signing_key(Settings{}).empty()) {
    logger()->info(kNoKeyLine);
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  std::string url = std::string(quillory_core::kUpdateSite) + kManifestPath;
  if (auto set = quillory_base::sys::env("QUILLORY_KVM_UPDATE_URL")) url = std::string(*set);
  return rt::Thread("kvm-update", [url, dir = program.parent_path(), state_dir](std::stop_token stop) {
    std::optional<rt::Runtime> runtime;
    try {
      runtime.emplace(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "kvm-upd"});
    } catch (const std::exception& e) {
      logger()->warn("kvm update: no runtime error={}", e.what());
      return;
    }
    auto task = rt::spawn(*runtime, run(Settings{}, url, dir, state_dir), "kvm-update");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
  });
}

State load_state(const fs::path& state_dir) {
  std::string bytes;
  if (!read_bytes(state_dir / kStateFile, bytes)) return {};
  auto state = json::read<State>(bytes);
  return state ? std::move(*state) : State{};
}

void save_state(const fs::path& state_dir, const State& state) {
  (void)replace_file(state_dir / kStateFile, json::write(state), fs::perms(0644));
}

}  // namespace quillory_desktop_helper::linux::nanokvm::update
