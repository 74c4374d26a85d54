#pragma once

// The world of the first remote view: two app engines (side_main.cc), each in
// a network namespace of its own joined by a veth pair, each with its own
// Xvfb, configuration folder and account file; the relay and account doubles
// listen on the host's side of the pair. Both sides go online through the
// relay double with their real nodes.
//
//   viewer ns  eth0 10.77.7.1 ──── veth ──── eth0 10.77.7.2  host ns (relay, account doubles)
//
//   first_view::World w;                         // throws std::runtime_error on a failed set-up
//   w.viewer->send(first_view::play_line(w.host_id, w.host->password()));
//   auto ok = w.viewer->next("play-ok ");         // "play-ok {PlayInfo}"
//
// Used by the first-view test and the benchmarks; runs from a test program in
// a private namespace of its own, as root. Thread: the test's thread.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "core/config.h"
#include "testing/account/account_double.h"
#include "testing/account/device_routes.h"
#include "testing/account/relay_routes.h"
#include "testing/child_lines.h"
#include "testing/netns_topology.h"
#include "testing/relay/relay_double.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace quillory::play::first_view {

using namespace std::chrono_literals;

inline constexpr const char* kViewerIp = "10.77.7.1";
inline constexpr const char* kHostIp = "10.77.7.2";
// Generous bounds of a hang: the local capability probe, going online and a
// play start all take far less on a healthy machine.
inline constexpr std::chrono::milliseconds kStepLimit = 60s;

// The line of a play: target, password (may be empty), game mode.
inline std::string play_line(const std::string& target, const std::string& password, bool game = false) {
  return "play\t" + target + "\t" + password + "\t" + (game ? "1" : "0");
}

// One side process: its standard output as lines, its standard error kept
// for failure messages.
class Side {
 public:
  Side(const std::string& netns, const std::string& display, const fs::path& dir) {
    fs::create_directories(dir / "config" / "dev.quillory.app");
    fs::create_directories(dir / "home");
    const auto argv = quillory_testing::Topology::exec_argv(netns, {QUILLORY_FIRST_VIEW_SIDE});
    proc::Command cmd(argv.front());
    cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
    const auto path = quillory_base::sys::env("PATH");
    // The renderer is looked up as the app looks it up: beside the program, else on PATH.
    cmd.env("PATH", std::string(QUILLORY_RENDER_DIR) + ":" + std::string(path.value_or("/usr/bin:/bin")))
        .env("DISPLAY", display)
        .env("XDG_CONFIG_HOME", (dir / "config").string())
        .env("HOME", (dir / "home").string())
        .env("GDK_BACKEND", "x11")
        .env("NO_AT_BRIDGE", "1")
        .env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string())
        .env("LSAN_OPTIONS", quillory_testing::child_lsan_options_report_only())
        .stdin_from(proc::Stdio::Pipe)
        .stdout_to(proc::Stdio::Pipe)
        .stderr_to(proc::Stdio::Pipe)
        .die_with_parent();
    auto child = proc::spawn(cmd);
    if (!child) throw std::runtime_error("side: " + child.error());
    child_ = std::move(*child);
    lines_.read(child_);
  }
  // Asks it to quit and waits for its end. One that ends badly on its own (a
  // crash in its stops or exit) fails the running test.
  ~Side() {
    send("quit");
    std::optional<proc::ExitStatus> ended;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto status = child_.try_wait();
      if (!status) break;
      if (*status) {
        ended = **status;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (child_.running()) (void)child_.kill();
    (void)child_.wait();
    child_.close_pipes();
    lines_.join();
    if (ended && !ended->success())
      ADD_FAILURE() << "the side ended with " << ended->to_string() << "\n" << lines_.err_tail(6000);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  void send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(child_.stdin_pipe().get(), text.data(), text.size());
  }

  // The rest of the next line (after those already taken with this prefix)
  // that starts with `prefix`, within `limit`.
  std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds limit = kStepLimit) {
    auto line = lines_.next(prefix, limit);
    if (line) line->erase(0, prefix.size());
    return line;
  }

  // The last lines of its standard error.
  std::string log_tail(std::size_t bytes = 6000) { return lines_.err_tail(bytes); }
  // The whole of its standard error so far.
  std::string log() { return lines_.err(); }
  pid_t pid() const { return child_.pid(); }

 private:
  proc::Child child_;
  quillory_testing::ChildLines lines_{quillory_testing::ChildLines::Text::Utf8,
                                      quillory_testing::ChildLines::Cursor::PerPrefix};
};

// The settings file of a side.
inline void write_config(const fs::path& dir, const std::string& name, bool native_video) {
  auto cfg = quillory_core::config::Config::defaults();
  cfg.device_name = name;
  cfg.native_video = native_video;
  cfg.port_mapping = false;
  if (auto saved = cfg.save(dir / "config" / "dev.quillory.app" / "config.json"); !saved)
    throw std::runtime_error("config: " + saved.error().message());
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct World {
  quillory_testing::Topology topo;
  std::string host_ns = topo.add_namespace("qfh");
  std::string viewer_ns = topo.add_namespace("qfv");
  quillory_testing::TempDir dir;
  std::optional<quillory_testing::Xvfb> host_x, viewer_x;
  std::unique_ptr<quillory_testing::relay::RelayDouble> relay;
  std::unique_ptr<quillory_testing::account::AccountDouble> account;
  std::shared_ptr<quillory_testing::account::RelayRoutes> relay_routes;
  std::shared_ptr<quillory_testing::account::DeviceRoutes> devices;
  std::unique_ptr<Side> host, viewer;
  std::string host_id, viewer_id;
  std::uint16_t host_port = 0;

  // Both screens `screen` large ("1280x720x24", Xvfb's form).
  explicit World(const std::string& screen = "1280x720x24") {
    topo.veth({viewer_ns, "eth0", std::string(kViewerIp) + "/24", ""}, {host_ns, "eth0", std::string(kHostIp) + "/24", ""});
    {
      quillory_testing::InNetns in(host_ns);
      quillory_testing::relay::RelayOptions o;
      o.listen = {boost::asio::ip::make_address(kHostIp), 0};
      auto r = quillory_testing::relay::RelayDouble::start(o);
      if (!r) throw std::runtime_error(r.error());
      relay = std::move(*r);
      // HTTPS: the sides send their credentials to an address beyond loopback.
      // Both trust the test CA through the SSL_CERT_FILE they inherit.
      auto a = quillory_testing::account::AccountDouble::start({.port = 0, .address = kHostIp, .https = true});
      if (!a) throw std::runtime_error(a.error());
      account = std::move(*a);
    }
    relay_routes = quillory_testing::account::install_relay_routes(
        *account, {.address = std::string(kHostIp) + ":" + std::to_string(relay->addr().port())});
    devices = quillory_testing::account::install_device_routes(*account, {.session_token = "viewer-session"});
    host_x = start_x(screen);
    viewer_x = start_x(screen);
    const fs::path hd = dir.path() / "host", vd = dir.path() / "viewer";
    write_config(hd, "Host Desk", false);
    write_config(vd, "Viewer Desk", true);
    // The host is online as a guest; the viewer is signed in (guests cannot connect).
    write_file(hd / "config" / "dev.quillory.app" / "account.json", R"({"server": ")" + account->url() + R"(", "guest": true})");
    write_file(vd / "config" / "dev.quillory.app" / "account.json",
               R"({"server": ")" + account->url() + R"(", "token": "viewer-session"})");
    host = std::make_unique<Side>(host_ns, host_x->display(), hd);
    viewer = std::make_unique<Side>(viewer_ns, viewer_x->display(), vd);
    if (!viewer->next("event local-caps ")) throw std::runtime_error("viewer: no local caps\n" + viewer->log_tail());
    host_id = online(*host, "host");
    host_port = static_cast<std::uint16_t>(std::stoi(host->next("port ").value_or("0")));
    (void)host->next("password ");  // the one shown on going online; host_password() asks afresh
    viewer_id = online(*viewer, "viewer");
  }

  // What the viewer's eth0 has received so far: every byte that reaches the
  // viewer's side of the wire (video and everything else).
  struct Received {
    std::uint64_t bytes = 0, packets = 0;
  };
  Received viewer_received() const {
    const auto j = nlohmann::json::parse(topo.exec(viewer_ns, {"ip", "-j", "-s", "link", "show", "dev", "eth0"}));
    const auto& rx = j.at(0).at("stats64").at("rx");
    return {rx.at("bytes").get<std::uint64_t>(), rx.at("packets").get<std::uint64_t>()};
  }

  // The host's one-time password as it shows it now (a success consumes one).
  std::string host_password() {
    host->send("password");
    return host->next("password ").value_or("");
  }

 private:
  static std::string online(Side& side, const std::string& name) {
    side.send("online");
    auto line = side.next("online");
    if (!line || !line->starts_with(" ")) {
      throw std::runtime_error(name + ": not online: " + line.value_or("no answer") + "\n" + side.log_tail());
    }
    return line->substr(1);
  }
  static std::optional<quillory_testing::Xvfb> start_x(const std::string& screen) {
    auto x = quillory_testing::Xvfb::start(screen);
    if (!x) throw std::runtime_error("Xvfb: " + x.error());
    return std::move(*x);
  }
};

}  // namespace quillory::play::first_view
