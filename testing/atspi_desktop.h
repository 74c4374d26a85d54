#pragma once

// A desktop for tests of the accessibility readers: Xvfb, a private session
// bus, the process environment pointed at both (HOME and XDG_RUNTIME_DIR in
// a folder of the test's) and the desktop's own accessibility bus launcher.
//
//   QUILLORY_REQUIRE(quillory_testing::AtspiDesktop::installed(), "at-spi2-core is not installed");
//   quillory_testing::AtspiDesktop desktop;
//   auto started = desktop.start("1280x720x24", dir.path());
//   ASSERT_TRUE(started) << started.error();
//   // then connect once, which switches the accessibility on, before starting the application:
//   auto pid = desktop.open(QUILLORY_TEXT_FIELDS, dir.path() / "fields");
//   ASSERT_TRUE(pid) << pid.error();
//
// The environment belongs to the whole process (see testing/env.h); the
// applications stop first, then the launcher, then the environment comes back, then the bus and
// the X server stop.

#include <chrono>
#include <expected>
#include <filesystem>
#include <list>
#include <optional>
#include <string>

#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/xvfb.h"

namespace quillory_testing {

class AtspiDesktop {
 public:
  static constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";
  static bool installed() { return std::filesystem::exists(kLauncher); }

  // Starts the X server with `geometry`, the bus and the launcher; the error
  // of the first that failed.
  std::expected<void, std::string> start(const std::string& geometry, const std::filesystem::path& home) {
    auto x = Xvfb::start(geometry);
    if (!x) return std::unexpected(x.error());
    x_.emplace(std::move(*x));
    auto session = DbusSession::start();
    if (!session) return std::unexpected(session.error());
    session_.emplace(std::move(*session));
    env_.emplace_back("DISPLAY", x_->display());
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", session_->address());
    env_.emplace_back("XDG_RUNTIME_DIR", home.string());
    env_.emplace_back("HOME", home.string());
    env_.emplace_back("NO_AT_BRIDGE", std::nullopt);
    env_.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    env_.emplace_back("XDG_SESSION_TYPE", "x11");
    auto launcher = Child::spawn({kLauncher, "--launch-immediately"});
    if (!launcher) return std::unexpected(launcher.error());
    launcher_.emplace(std::move(*launcher));
    return {};
  }

  // Starts the test application `program` with its state file `state` and
  // waits until the file starts with "ready 1" (its windows are up); its
  // process id, or why it did not come up.
  std::expected<pid_t, std::string> open(const std::string& program, const std::filesystem::path& state) {
    auto child = Child::spawn({program, state.string()});
    if (!child) return std::unexpected(child.error());
    apps_.push_back(std::move(*child));
    if (!eventually([&] { return slurp(state).starts_with("ready 1"); }, std::chrono::seconds(20),
                    std::chrono::milliseconds(50)))
      return std::unexpected(program + " did not write \"ready 1\" to " + state.string());
    return apps_.back().pid();
  }

  // The X display and the session bus's address, for programs started with
  // an environment of their own. After start.
  const std::string& display() const { return x_->display(); }
  const std::string& bus_address() const { return session_->address(); }

 private:
  std::optional<Xvfb> x_;
  std::optional<DbusSession> session_;
  std::list<ScopedEnv> env_;
  std::optional<Child> launcher_;
  std::list<Child> apps_;
};

}  // namespace quillory_testing
