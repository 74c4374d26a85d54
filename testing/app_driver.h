#pragma once

// Runs the real desktop app under a test's private X server with its page driver on, and
// steers it: script in a window's page, pictures of a window, and real input through XTest.
//
//   quillory_testing::AppDriver app({.exe = QUILLORY_APP_EXE, .display = xvfb_->display(),
//                                    .bus = bus_->address(), .dir = tmp_.path()});
//   ASSERT_TRUE(app.start());
//   auto title = app.script("main", "return document.title;");   // {"ok":"Quillory"}
//   app.click(100, 20);
//   app.restart();                                                // same home, same storage
//
// Thread: the test's thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillory_testing {

struct AppDriverOptions {
  std::string exe;
  std::string display;
  std::string bus;
  // Home, temporary files, the driver socket and the app's output live under it.
  std::filesystem::path dir;
  // More environment (NAME=value) for the app; one named like a default
  // (PATH, HOME, …) replaces it.
  std::vector<std::string> env;
  std::vector<std::string> args;
};

class AppDriver {
 public:
  explicit AppDriver(AppDriverOptions options);
  ~AppDriver();
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  // Starts the app and waits until its driver answers and the main window's page has booted.
  std::expected<void, std::string> start(std::chrono::seconds limit = std::chrono::seconds(30));
  // The two halves of start(), for apps that start side by side: launch() starts the program
  // and returns at once; booted() waits for the driver and the main window's boot.
  std::expected<void, std::string> launch();
  std::expected<void, std::string> booted(std::chrono::seconds limit = std::chrono::seconds(30));
  // Whether the main window of the app last launched came on the screen within `limit` (the
  // app logs when its page has shown it, before the splash is gone).
  bool shown(std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // Ends the app (SIGTERM, then SIGKILL after a grace period) and waits for it.
  void stop();
  // Waits up to `limit` for the app to end by itself (after a signal or its own quit); its wait
  // status, or none while it still runs. Once it has ended, stop() has nothing left to do.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Runs the program once more with this app's environment and `args` (a second launch, which
  // hands its arguments to the running app and ends); its wait status, or none when it did not
  // end within `limit` (it is killed then).
  std::optional<int> launch_again(const std::vector<std::string>& args, std::chrono::seconds limit = std::chrono::seconds(20));
  std::expected<void, std::string> restart() {
    stop();
    return start();
  }

  // The answer of the driver to `body` run in window `label`: {"ok": value} or {"err": text}.
  nlohmann::json script(const std::string& label, const std::string& body);
  // A PNG picture of window `label`; empty when it failed.
  std::string screenshot(const std::string& label);

  // Real input on the X server: a click of `button` at screen position (x, y), and a key by
  // its keysym name ("Return", "a").
  bool click(int x, int y, unsigned button = 1);
  bool key(const std::string& keysym);
  // A press of `button` at the first point of `path`, the pointer moved through the others in
  // `steps` even moves between each two (each move flushed to the server on its own), and the
  // release at the last one. False on a path of fewer than two points.
  bool drag(const std::vector<std::pair<int, int>>& path, int steps = 8, unsigned button = 1);
  // The pieces of a drag whose steps wait on the apps in between: the pointer moved to (x, y)
  // with the buttons as they are, and `button` pressed or let go where the pointer is.
  bool move(int x, int y);
  bool button(bool down, unsigned button = 1);

  const std::filesystem::path& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  nlohmann::json ask(const nlohmann::json& request, std::chrono::seconds limit = std::chrono::seconds(20));
  bool connect_socket();
  // The environment the app runs with: the defaults, then the options' own.
  std::vector<std::string> environment() const;
  // Starts the program with `args` after it, its output appended to output(); its pid.
  pid_t spawn(const std::vector<std::string>& args) const;

  AppDriverOptions options_;
  std::filesystem::path socket_;
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int fd_ = -1;
  // The size of output() when the app was last launched: what it prints from there is this run's.
  std::uintmax_t launched_at_ = 0;
};

}  // namespace quillory_testing
