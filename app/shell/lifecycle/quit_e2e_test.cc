// Two whole apps in a session that uses everything a play owns: the viewer draws with its own
// renderer, plays the host's sound natively and sends its microphone. Then one of them quits, by
// SIGTERM or by the tray's "Quit" as the desktop picks it over D-Bus: it exits with 0 within the
// quit limit, prints no sanitizer report, leaves no child and no SDP file or socket in its
// private directory, and what the other app ran for the session ends too. The host quits the
// same way with two viewers connected. Built with sanitizers too, where it runs the sanitized app.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/procfs.h"
#include "testing/pulse_server.h"
#include "testing/sanitizer.h"

namespace {

using namespace std::chrono_literals;
using namespace quillory_base::short_names;
using quillory_testing::AppDriver;
using quillory_testing::eventually;
using quillory_testing::slurp;
using quillory_testing::wait_for;

// What quitting may take: the app promises to be gone within this long.
constexpr auto kQuitLimit = 2s;
// Under AddressSanitizer the leak scan at process exit walks the whole heap of an app that holds
// WebKit, after the app's own quit has ended: it gets a bound of its own.
constexpr auto kLeakScanLimit = 120s;

std::string comm(pid_t pid) {
  std::string name = slurp(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The names of the living processes below `pid`.
std::multiset<std::string> descendant_names(pid_t pid) {
  std::multiset<std::string> out;
  for (pid_t p : quillory_testing::descendants(pid))
    if (quillory_testing::process_alive(p)) out.insert(comm(p));
  return out;
}

bool runs_one_of(pid_t pid, std::initializer_list<const char*> names) {
  const auto running = descendant_names(pid);
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return running.contains(n); });
}

// ---- the tray's "Quit", as a desktop's tray host picks it ----------------------------------------

struct BusCall {
  GDBusConnection* bus;
  // Why the last call failed, or empty.
  std::string error{};
  // Whether the last call failed because the callee left the bus before it answered.
  bool callee_left = false;
  // A lookup waits briefly: a connection of the app that serves no objects (one made off the
  // main loop) never answers, and the next round of the lookup asks again.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args, int timeout_ms = 3000) {
    GError* failed = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &failed);
    error.clear();
    callee_left = false;
    if (failed != nullptr) {
      error = failed->message;
      callee_left = g_error_matches(failed, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
      g_error_free(failed);
    }
    return r;
  }
};

// The unique bus names of process `pid` (a program may hold more than one connection).
std::vector<std::string> bus_names_of(BusCall& c, pid_t pid) {
  GVariant* names = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
  if (names == nullptr) return {};
  std::vector<std::string> found;
  GVariantIter* it = nullptr;
  const char* name = nullptr;
  g_variant_get(names, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    if (owner == nullptr) continue;
    guint32 p = 0;
    g_variant_get(owner, "(u)", &p);
    if (static_cast<pid_t>(p) == pid) found.emplace_back(name);
    g_variant_unref(owner);
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  return found;
}

// The object path below `path` of `dest` that serves a menu over dbusmenu, or empty.
std::string menu_path(BusCall& c, const std::string& dest, const std::string& path) {
  GVariant* xml = c.call(dest, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (xml == nullptr) return {};
  const char* text = nullptr;
  g_variant_get(xml, "(&s)", &text);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr);
  g_variant_unref(xml);
  if (node == nullptr) return {};
  std::string found;
  if (g_dbus_node_info_lookup_interface(node, "com.canonical.dbusmenu") != nullptr) found = path;
  for (GDBusNodeInfo** child = node->nodes; found.empty() && child != nullptr && *child != nullptr; ++child) {
    found = menu_path(c, dest, (path == "/" ? "" : path) + "/" + (*child)->path);
  }
  g_dbus_node_info_unref(node);
  return found;
}

// The id of the top-level menu item labelled `label` (mnemonic marks ignored), or -1.
int item_id(BusCall& c, const std::string& dest, const std::string& menu, const std::string& label) {
  const char* props[] = {"label", nullptr};
  GVariant* layout = c.call(dest, menu, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii^as)", 0, 1, props));
  if (layout == nullptr) return -1;
  int found = -1;
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* item_props = nullptr;
    g_variant_get_child(item, 0, "i", &id);
    item_props = g_variant_get_child_value(item, 1);
    const char* text = nullptr;
    if (g_variant_lookup(item_props, "label", "&s", &text)) {
      std::string plain(text);
      std::erase(plain, '_');
      if (plain == label) found = id;
    }
    g_variant_unref(item_props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return found;
}

// Picks "Quit" in the tray menu of the app `pid` as the desktop does; the failure, or empty.
std::string pick_tray_quit(const std::string& bus_address, pid_t pid) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "no bus";
    if (error != nullptr) g_error_free(error);
    return text;
  }
  BusCall c{bus};
  std::string failure;
  std::vector<std::string> names;
  std::string dest, menu;
  int id = -1;
  // A busy app may answer the lookup late or not in time: look again until the item is found.
  // The click itself goes out once.
  (void)eventually(
      [&] {
        names = bus_names_of(c, pid);
        dest.clear();
        menu.clear();
        for (const auto& name : names) {
          if (!menu.empty()) break;
          dest = name;
          menu = menu_path(c, dest, "/");
        }
        id = menu.empty() ? -1 : item_id(c, dest, menu, "Quit");
        return id >= 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200));
  if (names.empty()) {
    failure = "the app has no name on the bus";
  } else if (menu.empty()) {
    failure = "the app serves no tray menu";
  } else if (id < 0) {
    failure = "the tray menu has no Quit";
  } else {
    GVariant* done = c.call(dest, menu, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), 25000);
    // An app that quits at once may leave before its answer goes out: the click was taken.
    if (done == nullptr && !c.callee_left) failure = "the menu refused the click: " + c.error;
    if (done != nullptr) g_variant_unref(done);
  }
  g_object_unref(bus);
  return failure;
}

// ---- the session and the quit --------------------------------------------------------------------

enum class Quitter { Viewer, Host };
enum class Way { Sigterm, Tray };

struct QuitCase {
  const char* name;
  Quitter who;
  Way how;
};

// The files of a private directory that a play or the host leaves behind when it does not stop:
// SDP files and sockets.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (e.path().extension() == ".sdp" || S_ISSOCK(st.st_mode)) out.push_back(e.path().filename().string());
  }
  return out;
}

class Quit : public quillory_testing::TwoApps, public ::testing::WithParamInterface<QuitCase> {
 protected:
  void SetUp() override {
    TwoApps::SetUp();
    const auto err = pulse_.start();
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_TRUE(pulse_.output({"pactl", "load-module", "module-sine", "frequency=440"}));
    for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH"})
      if (const auto v = quillory_base::sys::env(name))
        sound_env_.push_back(std::string(name) + "=" + std::string(*v));
    // The sanitized app's findings make it fail, with its report in its output.
    // The renderer inherits these: the full unwinder walks out of llvmpipe's JIT code, so that the
    // driver's own leaks there are named by the suppression file.
    sound_env_.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=66:fast_unwind_on_malloc=0");
    sound_env_.push_back(std::string("LSAN_OPTIONS=suppressions=") + QUILLORY_LSAN_SUPPRESSIONS + ":print_suppressions=0");
  }

  // The app as installed: its renderer beside it, where it looks for the program.
  std::string app_beside_renderer() {
    const fs::path bin = tmp_.path() / "bin";
    if (!fs::exists(bin / "quillory")) {
      fs::create_directories(bin);
      for (const auto& [from, name] : {std::pair{fs::path(QUILLORY_APP_EXE), "quillory"},
                                       std::pair{fs::path(QUILLORY_RENDER_EXE), "quillory-render"}}) {
        std::error_code ec;
        fs::create_hard_link(from, bin / name, ec);
        if (ec) fs::copy_file(from, bin / name);
      }
    }
    return (bin / "quillory").string();
  }

  quillory_testing::AppSetup native_viewer() {
    return {.config = R"("native_video": true)", .env = sound_env_, .exe = app_beside_renderer()};
  }

  // `viewer` connects (as viewer_ for the fixture's steps), the host allows it, its tab turns
  // active; then its microphone is turned on and its renderer, audio player and recorder run.
  void connect_with_mic_and_sound(std::unique_ptr<AppDriver>& other) {
    struct AsTheViewer {
      std::unique_ptr<AppDriver>& a;
      std::unique_ptr<AppDriver>& b;
      ~AsTheViewer() { std::swap(a, b); }
    };
    if (other.get() != viewer_.get()) {
      std::swap(viewer_, other);
      AsTheViewer back{viewer_, other};
      ASSERT_NO_FATAL_FAILURE(connect_with_mic_and_sound(viewer_));
      return;
    }
    AppDriver& viewer = *viewer_;
    ASSERT_NO_FATAL_FAILURE(type_and_connect());
    ASSERT_NO_FATAL_FAILURE(decide("allow"));
    auto active = wait_for(viewer, "main", "return !!document.querySelector('[data-tab][data-phase=\"active\"]');");
    ASSERT_EQ(active.value("ok", nlohmann::json()), true) << active.dump() << logs();
    ASSERT_TRUE(eventually([&] { return runs_one_of(viewer.pid(), {"quillory-render"}); }, 30s)) << logs();
    // The native view shows no session bar in the page: the microphone goes on through the
    // command the bar's button sends, for the app's first (and only) play.
    auto mic = viewer.script("main", R"(
      return JSON.parse(await window.webkit.messageHandlers.quillory.postMessage(
          JSON.stringify({ cmd: 'mic_start', args: { id: 0 } })));
    )");
    ASSERT_TRUE(mic.contains("ok") && mic["ok"].is_object() && mic["ok"].contains("ok")) << mic.dump() << logs();
    EXPECT_TRUE(eventually([&] { return runs_one_of(viewer.pid(), {"parecord", "pw-record", "arecord"}); }, 30s))
        << "the microphone's recorder" << logs();
    EXPECT_TRUE(eventually([&] { return runs_one_of(viewer.pid(), {"ffmpeg"}); }, 30s)) << "the audio player" << logs();
  }

  // Quits `app` as `how` says and checks what it leaves: nothing.
  void quit_and_check(AppDriver& app, Way how, const std::string& name) {
    const pid_t pid = app.pid();
    const auto before = quillory_testing::descendants(pid);
    ASSERT_FALSE(before.empty());
    // WebKit's web and network processes leave when their connection to the app's process
    // closes, that is when the process exits; the app's quit ends every other child.
    std::vector<pid_t> app_ends;
    for (pid_t p : before)
      if (quillory_testing::process_alive(p) && !comm(p).starts_with("WebKit")) app_ends.push_back(p);
    if (how == Way::Sigterm) {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      const auto failed = pick_tray_quit(bus_->address(), pid);
      ASSERT_TRUE(failed.empty()) << failed;
    }
    const auto asked = std::chrono::steady_clock::now();
    const auto since_asked = [&] {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
    };
    const auto children_gone = [&] {
      return std::none_of(app_ends.begin(), app_ends.end(), [](pid_t p) { return quillory_testing::process_alive(p); });
    };
    const auto living = [&] {
      std::string out;
      for (pid_t p : app_ends)
        if (quillory_testing::process_alive(p)) out += (out.empty() ? "" : ", ") + comm(p);
      return out;
    };
    std::optional<int> status;
    if constexpr (quillory_testing::kAddressSanitized) {
      // The app's quit is over when it logs its stop and its children are gone; the process
      // exit after that is the sanitizer's leak scan.
      const bool stopped = eventually(
          [&] { return slurp(app.output()).find("exit: stopped code=0") != std::string::npos; }, kQuitLimit, 20ms);
      std::printf("%s stopped in %lld ms\n", name.c_str(), since_asked());
      ASSERT_TRUE(stopped) << name << " did not stop within " << kQuitLimit.count() << " s of the quit" << logs();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kQuitLimit) -
                        std::chrono::milliseconds(since_asked());
      EXPECT_TRUE(eventually(children_gone, std::max(left, std::chrono::milliseconds(0)), 20ms))
          << living() << " of " << name << " outlived its quit limit" << logs();
      status = app.wait_exit(kLeakScanLimit);
      std::printf("%s exited in %lld ms\n", name.c_str(), since_asked());
      ASSERT_TRUE(status) << name << " still runs " << kLeakScanLimit.count() << " s after the quit" << logs();
    } else {
      status = app.wait_exit(kQuitLimit);
      std::printf("%s quit in %lld ms\n", name.c_str(), since_asked());
      ASSERT_TRUE(status) << name << " still runs " << kQuitLimit.count() << " s after the quit" << logs();
    }
    EXPECT_TRUE(WIFEXITED(*status)) << *status << logs();
    if (WIFEXITED(*status)) {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << logs();
    }
    const std::string output = slurp(app.output());
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
      EXPECT_EQ(output.find(report), std::string::npos) << report << "\n" << output;
    for (pid_t child : before)
      EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(child); })) << comm(child) << " outlived " << name;
    EXPECT_EQ(leftovers(tmp_.path() / name / ("quillory-" + std::to_string(::geteuid()))), std::vector<std::string>{})
        << "in the private directory of " << name;
  }

  quillory_testing::PulseServer pulse_;
  std::vector<std::string> sound_env_;
};

TEST_P(Quit, NothingOfTheSessionOutlivesTheAppThatQuits) {
  const QuitCase c = GetParam();
  const auto screen = host_screen();
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.display = screen, .env = sound_env_}));
  ASSERT_NO_FATAL_FAILURE(start_viewer(native_viewer()));
  const auto host_idle = quillory_testing::descendants(host_->pid());
  ASSERT_NO_FATAL_FAILURE(connect_with_mic_and_sound(viewer_));

  if (c.who == Quitter::Viewer) {
    // What the host runs for the session: what it did not run before.
    std::vector<pid_t> for_session;
    for (pid_t p : quillory_testing::descendants(host_->pid()))
      if (std::find(host_idle.begin(), host_idle.end(), p) == host_idle.end()) for_session.push_back(p);
    EXPECT_FALSE(for_session.empty()) << "the host's stream" << logs();
    ASSERT_NO_FATAL_FAILURE(quit_and_check(*viewer_, c.how, "viewer"));
    // The viewer said Bye: the host ends the session and every child it ran for it.
    for (pid_t p : for_session)
      EXPECT_TRUE(eventually([&] { return !quillory_testing::process_alive(p); }, 20s))
          << comm(p) << " of the ended session still runs on the host" << logs();
    return;
  }
  auto second_setup = native_viewer();
  second_setup.account = R"("token": "tok")";  // signed in, as start_viewer does
  auto second = app("viewer2", second_setup);
  ASSERT_TRUE(second->start()) << slurp(second->output());
  ASSERT_EQ(wait_for(*second, "main", "return !!document.querySelector('[data-host-status=\"online\"]');").value("ok", nlohmann::json()), true);
  ASSERT_NO_FATAL_FAILURE(connect_with_mic_and_sound(second));
  ASSERT_NO_FATAL_FAILURE(quit_and_check(*host_, c.how, "host"));
  // The host said Bye to both: their plays end.
  for (AppDriver* v : {viewer_.get(), second.get()}) {
    auto ended = wait_for(*v, "main", "return !document.querySelector('[data-tab][data-phase=\"active\"]');", 40);
    EXPECT_EQ(ended.value("ok", nlohmann::json()), true) << ended.dump() << logs();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, Quit,
                         ::testing::Values(QuitCase{"ViewerBySigterm", Quitter::Viewer, Way::Sigterm},
                                           QuitCase{"ViewerByTheTray", Quitter::Viewer, Way::Tray},
                                           QuitCase{"HostBySigterm", Quitter::Host, Way::Sigterm},
                                           QuitCase{"HostByTheTray", Quitter::Host, Way::Tray}),
                         [](const ::testing::TestParamInfo<QuitCase>& i) { return std::string(i.param.name); });

}  // namespace
