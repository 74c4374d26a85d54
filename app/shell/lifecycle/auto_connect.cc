#include "app/shell/lifecycle/auto_connect.h"

#include <cstdint>
#include <cstring>
#include <system_error>

#include "app/shell/deep_link/deep_link.h"
#include "core/crypto/secret.h"

namespace quillory::lifecycle {
namespace {

constexpr const char kConnect[] = "--connect";
constexpr const char kConnectPw[] = "--connect-pw";
constexpr const char kMode[] = "--mode";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void wipe(std::string& s) { quillory_core::crypto::secure_zero({reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); }

// Whether `arg` would be the launch link were it the only argument.
bool reads_as_link(const char* program, const char* arg) {
  std::vector<std::string> alone{program, arg};
  auto link = deep_link::from_args(alone);
  wipe(alone[1]);
  if (link) wipe(*link);
  return link.has_value();
}

}  // namespace

std::optional<AutoConnect> auto_connect(const std::vector<std::string>& args) {
  std::optional<std::string> id, pw, mode;
  bool nofullscreen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == kConnect) {
      if (!id && next) id = *next;
    } else if (a == kConnectPw) {
      if (!pw && next) pw = *next;
    } else if (a == kMode) {
      if (!mode && next) mode = *next;
    } else if (a == "--nofullscreen" || a == "--no-fullscreen") {
      nofullscreen = true;
    }
  }
  if (!id) return std::nullopt;
  AutoConnect ac;
  ac.id = *id;
  ac.pw = pw.value_or("");
  ac.mode = mode && ascii_iequals(*mode, "game") ? "game" : "remote";
  ac.nofullscreen = nofullscreen;
  return ac;
}

void scrub_secret_args(int argc, char** argv) {
  if (argc < 1) return;
  // Found first, so a scrubbed value cannot hide the option after it.
  std::vector<int> secrets;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i - 1], kConnectPw) == 0 || reads_as_link(argv[0], argv[i])) secrets.push_back(i);
  }
  for (int i : secrets) {
    quillory_core::crypto::secure_zero({reinterpret_cast<std::uint8_t*>(argv[i]), std::strlen(argv[i])});
  }
}

CommandLine take_command_line(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  CommandLine line{.target = auto_connect(args), .link = deep_link::from_args(args)};
  scrub_secret_args(argc, argv);
  for (auto& a : args) wipe(a);
  return line;
}

std::optional<AutoConnectView> auto_connect_target(const std::filesystem::path& config_path,
                                                   const std::optional<AutoConnect>& recorded) {
  const auto marker = config_path.parent_path() / ".skip-autoconnect";
  std::error_code ec;
  if (std::filesystem::exists(marker, ec)) {
    std::filesystem::remove(marker, ec);
    return std::nullopt;
  }
  if (!recorded) return std::nullopt;
  return AutoConnectView{.id = recorded->id, .pw = recorded->pw, .mode = recorded->mode,
                         .nofullscreen = recorded->nofullscreen};
}

}  // namespace quillory::lifecycle
