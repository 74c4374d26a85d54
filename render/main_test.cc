// Runs the built quillory-render program as the viewer and the capability
// probe do: arguments in, status lines and exit status out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <X11/Xlib.h>
#include <nlohmann/json.hpp>

#include "testing/sanitizer.h"

extern char** environ;

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // child's stdout
  int err = -1;  // child's stderr
  int in = -1;   // child's stdin
};

// Starts the renderer with `args` and the environment `env` (NAME=value
// entries; a bare NAME removes the variable from the inherited environment).
Child start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& o : env) overridden |= o.substr(0, o.find('=')) == name;
    if (!overridden) envs.push_back(entry);
  }
  for (const auto& o : env) {
    if (o.find('=') != std::string::npos) envs.push_back(o);
  }
  // Drawing through llvmpipe leaves a leak report no suppression can name.
  bool lsan_given = false;
  for (const auto& o : env) lsan_given |= o.starts_with("LSAN_OPTIONS=");
  if (!lsan_given) {
    std::erase_if(envs, [](const std::string& e) { return e.starts_with("LSAN_OPTIONS="); });
    envs.push_back("LSAN_OPTIONS=" + quillory_testing::child_lsan_options_report_only());
  }
  std::vector<std::string> argv_s = {QUILLORY_RENDER_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2], in[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  close(in[0]);
  c.out = out[0];
  c.err = err[0];
  c.in = in[1];
  return c;
}

struct Result {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out, err;
};

// Reads both outputs to their end and reaps the child.
Result finish(Child& c) {
  Result r;
  close(c.in);
  pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 10'000) <= 0) break;  // a hung child fails the test below
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int ws = 0;
  if (open > 0) kill(c.pid, SIGKILL);
  waitpid(c.pid, &ws, 0);
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  Child c = start(args, env);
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

// An Xvfb server on a display it picks itself; stopped on drop. Servers
// started at the same moment may both claim one display number, so a server
// counts only once a client could connect to it.
class Xvfb {
 public:
  Xvfb() {
    for (int attempt = 0; attempt < 10 && display_.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));  // let a racing server settle
      spawn();
      if (!display_.empty() && !accepts_clients()) stop();
    }
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }

 private:
  bool accepts_clients() const {
    Display* d = XOpenDisplay(display_.c_str());
    if (d) XCloseDisplay(d);
    return d != nullptr;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    display_.clear();
  }

  void spawn() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Keep the write end open across exec: Xvfb writes its display number there.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    if (pid_ > 0 && poll(&p, 1, 10'000) == 1) {
      char buf[32] = {};
      const ssize_t n = read(fds[0], buf, sizeof buf - 1);
      if (n > 0) display_ = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n')));
    }
    close(fds[0]);
  }

  pid_t pid_ = -1;
  std::string display_;
};

bool ignores_user_signals(pid_t pid);

TEST(RenderProgram, WithDisplayRunsUntilSigterm) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  Child c = start({"--wid", "0"}, {"DISPLAY=" + x.display()});
  ASSERT_TRUE(ignores_user_signals(c.pid)) << "signal dispositions set";  // a slow (sanitizer) start
  // Control lines are read while it runs; the end of input does not stop it.
  const std::string lines = "mode remote\nhide\nshow\n";
  ASSERT_EQ(write(c.in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(c.in);
  c.in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int ws = 0;
  EXPECT_EQ(waitpid(c.pid, &ws, WNOHANG), 0) << "still running after end of input";
  kill(c.pid, SIGTERM);
  const auto r = finish(c);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("XOpenDisplay failed"), std::string::npos) << r.err;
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
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  Child c = start({}, {"DISPLAY=" + x.display()});
  ASSERT_TRUE(ignores_user_signals(c.pid));
  kill(c.pid, SIGUSR1);
  kill(c.pid, SIGUSR2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int ws = 0;
  EXPECT_EQ(waitpid(c.pid, &ws, WNOHANG), 0);
  kill(c.pid, SIGINT);
  EXPECT_EQ(finish(c).status, 0);
}

}  // namespace
