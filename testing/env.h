#pragma once

// A test's changes to the process environment, undone when dropped, and
// stand-in programs put first on PATH.
//
//   quillory_testing::ScopedEnv hz("QUILLORY_HOST_HZ", "144");   // or std::nullopt to unset
//   quillory_testing::FakeTools tools;
//   tools.script("xrandr", "echo 'current 800 x 600'");           // found before the real one
//   tools.recorder("xdg-open");                                    // later: tools.recorded("xdg-open")
//
// The environment belongs to the whole process: use these only in tests that
// start no threads of their own while the object lives.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/sys/sys.h"
#include "testing/temp_dir.h"

namespace quillory_testing {

// Sets (or, with nullopt, removes) one variable; the old value, or its
// absence, comes back in the destructor.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const auto old = quillory_base::sys::env(name_.c_str())) old_ = std::string(*old);
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory put in front of PATH for the object's life.
class FakeTools {
 public:
  FakeTools() = default;
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Writes the executable shell script `name` ("#!/bin/sh", then `body`)
  // into the directory, replacing an earlier one; returns its path.
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // A stand-in `name` that records its arguments (the count, then each on a
  // line, written whole when it is done) for recorded(), then runs `then`.
  std::filesystem::path recorder(const std::string& name, const std::string& then = "") {
    const std::string file = (dir_.path() / (name + ".args")).string();
    return script(name, "printf '%s\\n' \"$#\" \"$@\" > '" + file + ".tmp' && /bin/mv '" + file + ".tmp' '" + file +
                            "'\n" + then);
  }
  // What the recorder `name` got on its last run: the argument count, then
  // the arguments; empty when it has not run.
  std::vector<std::string> recorded(const std::string& name) const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / (name + ".args"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  TempDir dir_;
  ScopedEnv path_{"PATH",
                  dir_.path().string() + ":" + std::string(quillory_base::sys::env("PATH").value_or(""))};
};

}  // namespace quillory_testing
