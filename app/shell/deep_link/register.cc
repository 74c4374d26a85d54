// Registration of the scheme with the desktop: a desktop entry that declares
// this program as the handler of x-scheme-handler/quillory.
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/shared/process/children.h"
#include "app/shell/deep_link/deep_link.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::deep_link {
namespace {

constexpr const char kEntryName[] = "dev.quillory.app-url-handler.desktop";
constexpr const char kMimeType[] = "x-scheme-handler/quillory";

std::string env_or_empty(const char* name) {
  return std::string(quillory_base::sys::env(name).value_or(""));
}

// The program that opened links should start: the image when running from
// one, else this executable.
std::expected<std::string, std::string> handler_program() {
  if (std::string image = env_or_empty("APPIMAGE"); !image.empty()) return image;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program path is unknown: " + ec.message());
  return exe.string();
}

// One argument of an Exec line: quoted, with the characters the desktop-entry
// format reserves escaped, so a path with blanks or '$' stays one argument.
std::string exec_quoted(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\') {
      out += "\\\\\\\\";  // escaped for the quoting, then for the string
      continue;
    }
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<fs::path, std::string> applications_dir() {
  std::string data = env_or_empty("XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = env_or_empty("HOME");
    if (home.empty()) return std::unexpected("no home directory");
    data = home + "/.local/share";
  }
  return fs::path(data) / "applications";
}

}  // namespace

std::expected<void, std::string> register_scheme() {
  auto program = handler_program();
  if (!program) return std::unexpected(program.error());
  auto dir = applications_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(dir->string() + ": " + ec.message());
  fs::path entry = *dir / kEntryName;
  {
    std::ofstream out(entry, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nName=Quillory\nNoDisplay=true\n"
        << "Exec=" << exec_quoted(*program) << " %u\n"
        << "MimeType=" << kMimeType << ";\n";
    if (!out.flush()) return std::unexpected(entry.string() + ": write failed");
  }
  return process::spawn_background(process::Command("xdg-mime").arg("default").arg(kEntryName).arg(kMimeType),
                                   "xdg-mime");
}

}  // namespace quillory::deep_link
