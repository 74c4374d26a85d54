// Runs the built quillory-render program as the viewer and the capability
// probe do: arguments in, status lines and exit status out.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fstream>

extern "C" {
#include <libavformat/version.h>
}
#include <nlohmann/json.hpp>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "render/control.h"
#include "testing/procfs.h"
#include "testing/sanitizer.h"
#include "testing/xvfb.h"

namespace {

using namespace quillory_base::short_names;

// Starts the renderer with `args` and the environment `env` (NAME=value
// entries; a bare NAME removes the variable from the inherited environment),
// its standard streams on pipes.
proc::Child start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  proc::Command cmd(QUILLORY_RENDER_BIN);
  cmd.args(args);
  // Drawing through llvmpipe leaves a leak report no suppression can name.
  cmd.env("LSAN_OPTIONS", quillory_testing::child_lsan_options_report_only());
  for (const auto& e : env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos) {
      cmd.env(e, std::nullopt);
    } else {
      cmd.env(e.substr(0, eq), e.substr(eq + 1));
    }
  }
  cmd.stdin_from(proc::Stdio::Pipe).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Pipe);
  auto child = proc::spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  return child ? std::move(*child) : proc::Child{};
}

struct Result {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Reads both outputs to their end and reaps the child.
Result finish(proc::Child& c) {
  Result r;
  c.stdin_pipe().reset();
  pollfd fds[2] = {{c.stdout_pipe().get(), POLLIN, 0}, {c.stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 10'000) <= 0) break;  // a hung child fails the test below
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (open > 0) (void)c.kill();
  const auto status = c.wait();
  c.close_pipes();
  r.status = status ? status->code().value_or(-1) : -1;
  return r;
}

Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  proc::Child c = start(args, env);
  return finish(c);
}

TEST(RenderProgram, VersionStillAnswers) {
  const auto r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("quillory-render ")) << r.out;
}

TEST(RenderProgram, ProbePrintsOneJsonLineInCodecOrder) {
  const auto r = run({"ignored.sdp", "--probe", "--mode", "remote"}, {"DISPLAY"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
  EXPECT_EQ(r.out.find(' '), std::string::npos) << "no spaces";
  const auto line = nlohmann::ordered_json::parse(r.out);
  ASSERT_TRUE(line.is_array());
  ASSERT_EQ(line.size(), 3u);
  const char* codecs[] = {"h264", "h265", "av1"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& o = line[i];
    EXPECT_EQ(o.begin().key(), "codec");
    EXPECT_EQ(o["codec"], codecs[i]);
    if (!o["ok"].get<bool>()) {
      EXPECT_EQ(o.size(), 2u) << "a false object has no further members";
      continue;
    }
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"codec", "ok", "decoder", "tier", "hw", "incompatible_with"}));
    EXPECT_EQ(o["hw"].get<bool>(), o["tier"] != "software");
    EXPECT_TRUE(o["incompatible_with"].empty());
  }
  // This machine decodes H.264 and H.265 at least in software.
  EXPECT_TRUE(line[0]["ok"].get<bool>()) << r.err;
  EXPECT_TRUE(line[1]["ok"].get<bool>()) << r.err;
  // RTP cannot carry AV1 with this FFmpeg: never offered for a stream.
  if (LIBAVFORMAT_VERSION_MAJOR < 61) {
    EXPECT_FALSE(line[2]["ok"].get<bool>());
  }
  // Diagnostics name the selection.
  EXPECT_NE(r.err.find("quillory-render: selected decoder "), std::string::npos) << r.err;
  for (std::size_t pos = 0; pos < r.err.size();) {
    const auto end = r.err.find('\n', pos);
    EXPECT_TRUE(r.err.compare(pos, 17, "quillory-render: ") == 0) << r.err.substr(pos, end - pos);
    pos = end == std::string::npos ? r.err.size() : end + 1;
  }
}

TEST(RenderProgram, NoDisplayExitsZeroWithMessage) {
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"DISPLAY"}, std::vector<std::string>{"DISPLAY=:4242"}}) {
    const auto r = run({"--mode", "remote"}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("quillory-render: XOpenDisplay failed\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

bool ignores_user_signals(pid_t pid);

TEST(RenderProgram, WithDisplayRunsUntilSigterm) {
  auto x = quillory_testing::Xvfb::start("320x240x24");
  ASSERT_TRUE(x) << x.error();
  proc::Child c = start({"--wid", "0"}, {"DISPLAY=" + x->display()});
  ASSERT_TRUE(ignores_user_signals(c.pid())) << "signal dispositions set";  // a slow (sanitizer) start
  // Control lines are read while it runs; the end of input does not stop it.
  const std::string lines = "mode remote\nhide\nshow\n";
  ASSERT_EQ(write(c.stdin_pipe().get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  c.stdin_pipe().reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto early = c.try_wait();
  EXPECT_TRUE(early && !*early) << "still running after end of input";
  kill(c.pid(), SIGTERM);
  const auto r = finish(c);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("XOpenDisplay failed"), std::string::npos) << r.err;
}

// Started with a soft descriptor limit below the hard one (the test's own,
// which it inherits), it runs with the hard one.
TEST(RenderProgram, RunsWithTheHardDescriptorLimit) {
  auto x = quillory_testing::Xvfb::start("320x240x24");
  ASSERT_TRUE(x) << x.error();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, rlim_t{512});
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  proc::Child c = start({"--wid", "0"}, {"DISPLAY=" + x->display()});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(ignores_user_signals(c.pid())) << "past its start";
  const auto files = quillory_testing::open_files_limit(c.pid());
  kill(c.pid(), SIGTERM);
  const auto r = finish(c);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(files);
  EXPECT_EQ(files->first, std::to_string(saved.rlim_max));
  EXPECT_EQ(files->second, std::to_string(saved.rlim_max));
}

// True once the child ignores SIGUSR1 and SIGUSR2 (its SigIgn mask in /proc).
bool ignores_user_signals(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigIgn:")) continue;
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      const auto want = (1ull << (SIGUSR1 - 1)) | (1ull << (SIGUSR2 - 1));
      if ((mask & want) == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RenderProgram, IgnoresUserSignals) {
  auto x = quillory_testing::Xvfb::start("320x240x24");
  ASSERT_TRUE(x) << x.error();
  proc::Child c = start({}, {"DISPLAY=" + x->display()});
  ASSERT_TRUE(ignores_user_signals(c.pid()));
  kill(c.pid(), SIGUSR1);
  kill(c.pid(), SIGUSR2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto still = c.try_wait();
  EXPECT_TRUE(still && !*still);
  kill(c.pid(), SIGINT);
  EXPECT_EQ(finish(c).status, 0);
}

// Counts `text` in what the child wrote to standard error so far, reading on
// until it has been written `times` times; false when the child stops
// writing for ten seconds first.
bool wait_for_diag(proc::Child& c, std::string& err, const std::string& text, int times) {
  const auto count = [&] {
    int n = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  while (count() < times) {
    pollfd fd{c.stderr_pipe().get(), POLLIN, 0};
    if (poll(&fd, 1, 10'000) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd.fd, buf, sizeof buf);
    if (n <= 0) return false;
    err.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
std::uint64_t status_kib(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

TEST(RenderProgram, AnEndlessControlLineDoesNotGrowTheRendererAndTheNextLineIsObeyed) {
  auto x = quillory_testing::Xvfb::start("320x240x24");
  ASSERT_TRUE(x) << x.error();
  // The stream cannot be opened: the decoder gives up and then waits for a
  // `reopen` line, which it names on standard error when one comes.
  proc::Child c = start({"--wid", "0", "/nonexistent/first.sdp"},
                        {"DISPLAY=" + x->display(),
                         "ASAN_OPTIONS=" + quillory_testing::child_asan_options_without_quarantine()});
  const std::string given_up = "avformat_open_input failed after retries";
  const std::string revived = "decode thread revived by new reopen request";
  std::string err;
  ASSERT_TRUE(wait_for_diag(c, err, given_up, 1)) << err;
  const int in = c.stdin_pipe().get();

  // The normal figure: after the longest line the renderer keeps.
  const std::string longest = "viewrect " + std::string(quillory_render::control::kMaxLineBytes - 9, 'v');
  ASSERT_TRUE(write_all(in, longest + "\nreopen /nonexistent/second.sdp\n"));
  ASSERT_TRUE(wait_for_diag(c, err, revived, 1)) << err;
  ASSERT_TRUE(wait_for_diag(c, err, given_up, 2)) << err;
  const std::uint64_t normal_kib = status_kib(c.pid(), "VmRSS");
  ASSERT_GT(normal_kib, 0u);
  {
    std::ofstream clear("/proc/" + std::to_string(c.pid()) + "/clear_refs");
    clear << "5";  // restarts the peak (VmHWM) from the present figure
  }
  ASSERT_LE(status_kib(c.pid(), "VmHWM"), normal_kib + 1024) << "peak restarted";

  ASSERT_TRUE(write_all(in, std::string(10 << 20, 'x') + "\nreopen /nonexistent/third.sdp\n"));
  ASSERT_TRUE(wait_for_diag(c, err, "quillory-render: control: dropped a line longer than", 1)) << err;
  ASSERT_TRUE(wait_for_diag(c, err, revived, 2)) << err;
  const std::uint64_t peak_kib = status_kib(c.pid(), "VmHWM");
  EXPECT_LT(peak_kib, normal_kib + 4096) << "normal " << normal_kib << " KiB";

  kill(c.pid(), SIGTERM);
  EXPECT_EQ(finish(c).status, 0);
}

}  // namespace
