#include "app/agent/reader/windows.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/agent/reader/ax_linux.h"
#include "app/shared/process/children.h"
#include "base/json/members.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/capture/session.h"

namespace quillory::account::windows {
namespace {

using quillory_base::json::member;

bool same_ascii(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// The `app` values of `listed`, sorted bytewise, each once, joined with ", ".
std::string app_names(const std::vector<Window>& listed) {
  std::set<std::string> names;
  for (const auto& w : listed) names.insert(w.app);
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// focus_window's `key`: absent, or a string that is not blank (trimmed,
// lower-cased); else the key's refusal.
Result<std::optional<std::string>> focus_key(const json::Value& args, std::string_view key) {
  const json::Value* v = member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    const std::string_view trimmed = text::trim(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return text::to_lower(trimmed);
  }
  return std::unexpected(fmt::format("{} must be nonempty text", key));
}

// Activation: a client message of type _NET_ACTIVE_WINDOW to the root
// window, source 2 (a pager or a direct user action).
Result<void> ask_activation(std::uint64_t id) {
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, &screen_number),
                                                                     &xcb_disconnect);
  if (!conn || xcb_connection_has_error(conn.get()) != 0) return std::unexpected(std::string(ax_linux::kNoDisplayText));
  xcb_connection_t* c = conn.get();
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return std::unexpected(std::string(ax_linux::kNoDisplayText));
  constexpr std::string_view kName = "_NET_ACTIVE_WINDOW";
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, kName.size(), kName.data()), nullptr), &std::free);
  if (!atom) return std::unexpected(std::string(ax_linux::kNoDisplayText));
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = static_cast<xcb_window_t>(id);
  e.type = atom->atom;
  e.data.data32[0] = 2;
  const auto cookie = xcb_send_event_checked(c, 0, roots.data->root,
                                             XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                             reinterpret_cast<const char*>(&e));
  std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> refused(xcb_request_check(c, cookie), &std::free);
  if (refused) return std::unexpected(std::string("The X11 window manager refused the activation request."));
  xcb_flush(c);
  return {};
}

// The "[Desktop Entry]" group of a desktop entry file: an application
// when its type is Application, it has a name and is neither hidden nor
// NoDisplay.
std::optional<DesktopApp> read_entry(const fs::path& path, std::string id) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string body = text::from_utf8_lossy(whole.str());
  bool in_entry = false, hidden = false;
  std::string name, type, exec;
  for (std::string_view line : text::split_lines(body)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_entry || eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq)), value = text::trim(line.substr(eq + 1));
    if ((key == "NoDisplay" || key == "Hidden") && value == "true") hidden = true;
    if (key == "Name") name = value;
    if (key == "Type") type = value;
    if (key == "Exec") {
      std::string_view word = value.substr(0, value.find_first_of(" \t"));
      if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
      exec = word;
    }
  }
  if (hidden || type != "Application" || name.empty()) return std::nullopt;
  return DesktopApp{.id = std::move(id), .path = path, .name = std::move(name), .exec = std::move(exec)};
}

// Depth first below `dir` (at `depth` under "applications", whose path
// prefix is `prefix`), adding applications whose ID was not taken yet.
void walk(const fs::path& dir, int depth, const std::string& prefix, std::set<std::string>& ids,
          std::vector<DesktopApp>& apps) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  std::vector<fs::directory_entry> entries;
  for (; !ec && it != fs::directory_iterator() && entries.size() < kMaxEntries; it.increment(ec)) entries.push_back(*it);
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename(); });
  for (const auto& e : entries) {
    const std::string file = e.path().filename().string();
    std::error_code kind;
    if (e.is_directory(kind)) {
      if (depth < kMaxEntryDepth - 1) walk(e.path(), depth + 1, prefix + file + "-", ids, apps);
      continue;
    }
    if (e.path().extension() != ".desktop" || !e.is_regular_file(kind)) continue;
    std::string id = prefix + file;
    if (ids.contains(id)) continue;
    if (auto app = read_entry(e.path(), id)) {
      ids.insert(std::move(id));
      apps.push_back(std::move(*app));
    }
  }
}

std::string without_suffix(std::string_view id) {
  constexpr std::string_view kSuffix = ".desktop";
  if (id.ends_with(kSuffix)) id.remove_suffix(kSuffix.size());
  return std::string(id);
}

Result<void> start_quietly(std::string program, std::vector<std::string> args) {
  process::Command cmd(std::move(program));
  cmd.args(std::move(args))
      .stdin_from(quillory_base::proc::Stdio::Null)
      .stdout_to(quillory_base::proc::Stdio::Null)
      .stderr_to(quillory_base::proc::Stdio::Null);
  return process::spawn_background(cmd, "agent-launch");
}

}  // namespace

json::Value to_json(const Window& w) {
  return json::Value{{"app", w.app},
                     {"title", w.title},
                     {"focused", w.focused},
                     {"display", w.display ? json::Value(*w.display) : json::Value(nullptr)}};
}

std::string to_text(const std::vector<Window>& listed) {
  std::string out = "[";
  for (const auto& w : listed) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"app":{},"title":{},"focused":{},"display":{}}})", json::write(json::Value(w.app)),
                       json::write(json::Value(w.title)), w.focused ? "true" : "false",
                       w.display ? std::to_string(*w.display) : std::string("null"));
  }
  return out + "]";
}

Result<json::Value> list() {
  auto listed = ax_linux::list_windows();
  if (!listed) return std::unexpected(listed.error());
  json::Value array = json::Value::array();
  for (const auto& w : *listed) array.push_back(to_json(w));
  return json::Value{{"text", to_text(*listed)}, {"windows", std::move(array)}};
}

Result<json::Value> foreground() {
  auto listed = ax_linux::list_windows();
  if (!listed) return std::unexpected(listed.error());
  for (const auto& w : *listed)
    if (w.focused) return json::Value{{"app", w.app}, {"title", w.title}};
  return std::unexpected(std::string(kNoFocusedText));
}

Result<json::Value> activate_app(std::string_view name) {
  auto listed = ax_linux::list_windows();
  if (!listed) return std::unexpected(listed.error());
  const std::string_view wanted = text::trim(name);
  const Window* pick = nullptr;
  for (const auto& w : *listed) {
    if (!same_ascii(w.app, wanted)) continue;
    if (pick == nullptr || (w.focused && !pick->focused)) pick = &w;
  }
  if (pick == nullptr)
    return std::unexpected(fmt::format(
        "No open window of the application \"{}\". Open it first. The applications with a window: {}.", wanted,
        app_names(*listed)));
  if (auto done = platform_focus(pick->id); !done) return std::unexpected(done.error());
  return json::Value{{"text", fmt::format("Activated {}.", pick->app)}};
}

Result<json::Value> focus(const json::Value& args) {
  auto listed = ax_linux::list_windows();
  if (!listed) return std::unexpected(listed.error());
  if (listed->size() >= kMaxWindows)
    return std::unexpected(std::string(
        "The window list reached its limit; close some windows or use visible desktop controls before focusing by "
        "title."));
  auto app = focus_key(args, "app");
  if (!app) return std::unexpected(app.error());
  auto title = focus_key(args, "title");
  if (!title) return std::unexpected(title.error());
  if (!*app && !*title) return std::unexpected(std::string("Give app and/or title from list_windows."));
  std::vector<const Window*> matches;
  for (const auto& w : *listed) {
    if (*app && text::to_lower(w.app) != **app) continue;
    if (*title && text::to_lower(w.title) != **title) continue;
    matches.push_back(&w);
  }
  if (matches.empty()) return std::unexpected(std::string("No window matches. Call list_windows and use its exact app/title."));
  if (matches.size() > 1)
    return std::unexpected(std::string(
        "More than one window matches. Give both exact app and title; duplicate titles cannot be focused safely."));
  Window focused = *matches.front();
  if (auto done = platform_focus(focused.id); !done) return std::unexpected(done.error());
  focused.focused = true;
  return json::Value{
      {"text", fmt::format("Focused {} of {}. Take a new screenshot before using coordinates.", text::quoted(focused.title),
                           focused.app)},
      {"window", to_json(focused)}};
}

Result<void> platform_focus(std::uint64_t id) {
  if (quillory_core::capture::is_wayland())
    return std::unexpected(std::string("Window focus is unavailable on native Wayland."));
  if (auto asked = ask_activation(id); !asked) return asked;
  for (int i = 0; i < kFocusChecks; ++i) {
    auto listed = ax_linux::list_windows();
    if (!listed) return std::unexpected(listed.error());
    if (std::ranges::any_of(*listed, [id](const Window& w) { return w.id == id && w.focused; })) return {};
    std::this_thread::sleep_for(kFocusPoll);
  }
  return std::unexpected(std::string("The X11 window manager did not activate the requested window."));
}

bool app_name_ok(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  const std::size_t n = text::count_scalars(name);
  if (n < 1 || n > kMaxAppName || text::trim(name) != name) return false;
  if (name.starts_with('-') || name.starts_with('.') || name.find("..") != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = text::next_scalar(name, pos);
    if (!(text::is_alphabetic(c) || text::is_numeric(c) || c == U' ' || c == U'.' || c == U'-' || c == U'_'))
      return false;
  }
  return true;
}

std::vector<fs::path> data_dirs() {
  std::vector<fs::path> dirs;
  const auto home = sys::env("HOME");
  if (const auto own = sys::env("XDG_DATA_HOME"); own && !own->empty()) {
    dirs.emplace_back(std::string(*own));
  } else if (home) {
    dirs.push_back(fs::path(std::string(*home)) / ".local/share");
  }
  std::string_view shared = "/usr/local/share:/usr/share";
  if (const auto listed = sys::env("XDG_DATA_DIRS"); listed && !listed->empty() && text::is_valid_utf8(*listed))
    shared = *listed;
  for (std::size_t start = 0; start <= shared.size();) {
    const auto end = std::min(shared.find(':', start), shared.size());
    if (end > start) dirs.emplace_back(std::string(shared.substr(start, end - start)));
    start = end + 1;
  }
  dirs.emplace_back("/var/lib/flatpak/exports/share");
  if (home) dirs.push_back(fs::path(std::string(*home)) / ".local/share/flatpak/exports/share");
  return dirs;
}

std::vector<DesktopApp> installed(const std::vector<fs::path>& dirs) {
  std::set<std::string> ids;
  std::vector<DesktopApp> apps;
  for (const auto& d : dirs) walk(d / "applications", 0, "", ids, apps);
  return apps;
}

std::optional<DesktopApp> find_app(std::string_view name, const std::vector<fs::path>& dirs) {
  const auto apps = installed(dirs);
  const std::string wanted = text::to_lower(name);
  for (const auto& a : apps)
    if (text::to_lower(a.name) == wanted) return a;
  for (const auto& a : apps)
    if (text::to_lower(without_suffix(a.id)) == wanted) return a;
  return std::nullopt;
}

Result<std::vector<std::string>> platform_launch(std::string_view name) {
  const auto app = find_app(name, data_dirs());
  if (!app)
    return std::unexpected(fmt::format(
        "No installed application is named {}. Give the name that the application menu shows (for example \"Text "
        "Editor\").",
        text::quoted(name)));
  const std::string id = without_suffix(app->id);
  if (!start_quietly("gtk-launch", {id})) {
    if (auto gio = start_quietly("gio", {"launch", app->path.string()}); !gio)
      return std::unexpected(
          fmt::format("Cannot start {}: gtk-launch and gio failed ({})", text::quoted(name), gio.error()));
  }
  std::vector<std::string> started;
  for (const std::string& s : {app->name, id, app->exec})
    if (!s.empty()) started.push_back(s);
  return started;
}

Result<json::Value> open_url(const std::string& address, const std::optional<std::string>& app) {
  if (app) {
    auto listed = ax_linux::list_windows();
    if (!listed) return std::unexpected(listed.error());
    const std::string_view wanted = text::trim(*app);
    if (std::ranges::none_of(*listed, [&](const Window& w) { return same_ascii(w.app, wanted); }))
      return std::unexpected(fmt::format("No open window of the application \"{}\". Open it first.", wanted));
  }
  if (auto started = start_quietly("xdg-open", {address}); !started)
    return std::unexpected("open failed: " + started.error());
  return json::Value{{"text", fmt::format("Opened the address in {}.", app ? *app : std::string("the default browser"))}};
}

}  // namespace quillory::account::windows
