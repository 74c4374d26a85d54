#include "desktop_helper/linux/nanokvm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "base/version.h"
#include "core/fsutil.h"
#include "desktop_helper/linux/nanokvm/internal/print.h"
#include "desktop_helper/linux/nanokvm/local.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/host/api.h"
#include "desktop_helper/unix/machine.h"

namespace quillory_desktop_helper::linux::nanokvm {

namespace fsutil = quillory_core::fsutil;
namespace api = quillory_desktop_helper::unix::host::api;
using quillory_desktop_helper::unix::Machine;

namespace {

// Standard input up to kMaxInput bytes, which must be UTF-8.
std::expected<std::string, std::string> read_input() {
  std::string in;
  char buf[8192];
  while (in.size() < kMaxInput) {
    const std::size_t want = std::min(sizeof buf, kMaxInput - in.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
    if (n == 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(in)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return in;
}

using internal::print_line;

std::expected<std::shared_ptr<Machine>, std::string> open_store(const fs::path& dir) {
  auto machine = Machine::open(dir);
  if (!machine) return std::unexpected(machine.error().message());
  return std::move(*machine);
}

// A single-threaded runtime for a command's one network operation.
template <class T>
T run_once(boost::asio::awaitable<T> op) {
  rt::Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .name = "kvm-cmd"});
  return runtime.block_on(std::move(op));
}

}  // namespace

std::expected<Config, std::string> read_config(std::string_view text) {
  auto config = json::read<Config>(text);
  if (!config) return std::unexpected(config.error().to_string());
  return std::move(*config);
}

std::expected<Config, std::string> load(const fs::path& dir) {
  std::ifstream in(dir / kConfigFile, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()).message());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("cannot read ") + kConfigFile);
  return read_config(ss.str());
}

std::expected<void, std::string> setup(const fs::path& dir) {
  auto input = read_input();
  if (!input) return std::unexpected(input.error());
  auto config = read_config(*input);
  if (!config) return std::unexpected(config.error());
  {
    local::Local board(config->user, config->password);
    auto signed_in = run_once(board.login());
    if (!signed_in) return std::unexpected(signed_in.error());
  }
  if (auto r = fsutil::make_private_dir(dir); !r) return std::unexpected(r.error().message());
  if (auto r = fsutil::write_private_atomic_via(dir / kConfigFile, dir / kConfigTemp, json::write_pretty(*config));
      !r)
    return std::unexpected(r.error().message());
  print_line({{"ok", true}});
  return {};
}

std::expected<void, std::string> proof(const fs::path& dir, std::string_view server) {
  auto machine = open_store(dir);
  if (!machine) return std::unexpected(machine.error());
  const auto secret = (*machine)->secret();
  auto made = run_once(api::proof(server, api::kKvmPurpose, secret));
  if (!made) return std::unexpected(unix::host::error_text(made.error()));
  print_line({{"proof", *made}, {"public_key", (*machine)->public_hex()}});
  return {};
}

std::expected<void, std::string> enroll(const fs::path& dir, std::string_view server, std::string_view user) {
  auto input = read_input();
  if (!input) return std::unexpected(input.error());
  const std::string token(text::trim(*input));
  if (!token.starts_with(protocol::kMachineTokenPrefix)) return std::unexpected(std::string(kNotMachineToken));
  auto machine = open_store(dir);
  if (!machine) return std::unexpected(machine.error());
  if (auto r = (*machine)->enroll(std::string(server), token, std::string(user), true); !r)
    return std::unexpected(r.error().message());
  print_line({{"ok", true}});
  return {};
}

std::expected<void, std::string> status(const fs::path& dir) {
  auto machine = open_store(dir);
  if (!machine) return std::unexpected(machine.error());
  const auto file = (*machine)->file();
  struct stat st {};
  const bool account = ::stat((dir / kConfigFile).c_str(), &st) == 0;
  auto or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  print_line({{"enrolled", file.token.has_value()},
              {"nanokvm_account", account},
              {"public_key", (*machine)->public_hex()},
              {"server", or_null(file.server)},
              {"user", or_null(file.user)},
              {"version", quillory_base::kVersion}});
  return {};
}

}  // namespace quillory_desktop_helper::linux::nanokvm
