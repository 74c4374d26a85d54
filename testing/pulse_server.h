#pragma once

// A private sound server for a test: PulseAudio with a null sink and the
// native protocol, under a runtime directory of the test's own, never the
// user's server. While the object lives the process environment points every
// PulseAudio client (pactl, ffmpeg's pulse input, paplay) at it.
//
//   quillory_testing::PulseServer pulse;
//   if (auto r = pulse.start(); !r) FAIL() << r;
//   pulse.run({"pactl", "load-module", "module-sine"});
//   for (const auto& r : pulse.rows("sinks")) ...   // r[0] the index, r[1] the name
//
// Not thread-safe: the environment belongs to the whole process.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quillory_testing {

class PulseServer {
 public:
  PulseServer()
      : runtime_("XDG_RUNTIME_DIR", dir_.path().string()),
        pulse_runtime_("PULSE_RUNTIME_PATH", (dir_.path() / "pulse").string()),
        server_("PULSE_SERVER", "unix:" + (dir_.path() / "pulse" / "native").string()),
        home_("HOME", dir_.path().string()),
        no_spawn_("PULSE_CLIENTCONFIG", write_client_conf()) {}
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Empty when the server answers `pactl info`, else what went wrong.
  std::string start() {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) return "no pulseaudio";
    auto child = Child::spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                               "--log-target=stderr", "--log-level=error", "-L", "module-null-sink", "-L",
                               "module-native-protocol-unix"});
    if (!child) return child.error();
    child_ = std::make_unique<Child>(std::move(*child));
    if (!eventually([&] { return output({"pactl", "info"}).has_value(); }, std::chrono::seconds(10)))
      return "pulseaudio did not answer";
    return {};
  }

  // The standard output of `argv` when it exits with status 0.
  std::optional<std::string> output(const std::vector<std::string>& argv) const {
    std::string line;
    for (const auto& a : argv) line += "'" + a + "' ";
    FILE* p = ::popen((line + "2>/dev/null").c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    if (::pclose(p) != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // The default sink's name, or empty.
  std::string default_sink() const { return output({"pactl", "get-default-sink"}).value_or(""); }
  // `pactl list short <what>`.
  std::string list(const std::string& what) const { return output({"pactl", "list", "short", what}).value_or(""); }
  // The lines of `pactl list short <what>` split at tabs: for "sinks" a
  // sink's index and name first, for "sink-inputs" a stream's index and its
  // sink's index, for "modules" a module's index, name and arguments.
  std::vector<std::vector<std::string>> rows(const std::string& what) const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(list(what));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
      if (!fields.empty()) out.push_back(fields);
    }
    return out;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::string write_client_conf() {
    const auto path = dir_.path() / "client.conf";
    std::ofstream(path) << "autospawn = no\n";
    return path.string();
  }

  TempDir dir_;
  ScopedEnv runtime_;
  ScopedEnv pulse_runtime_;
  ScopedEnv server_;
  ScopedEnv home_;
  ScopedEnv no_spawn_;
  std::unique_ptr<Child> child_;  // last: stopped before its directory goes
};

}  // namespace quillory_testing
