#include "app/lifecycle/auto_connect.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>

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

struct Cell {
  std::once_flag once;
  std::optional<AutoConnect> value;
};

Cell& cell() {
  static Cell c;
  return c;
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
  std::vector<int> values;  // found first, so a scrubbed value cannot hide the option after it
  for (int i = 0; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], kConnectPw) == 0) values.push_back(i + 1);
  }
  for (int i : values) {
    quillory_core::crypto::secure_zero({reinterpret_cast<std::uint8_t*>(argv[i]), std::strlen(argv[i])});
  }
}

bool set_auto_connect_target(std::optional<AutoConnect> target) {
  bool did = false;
  std::call_once(cell().once, [&] {
    cell().value = std::move(target);
    did = true;
  });
  return did;
}

const std::optional<AutoConnect>& auto_connect_target() { return cell().value; }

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
