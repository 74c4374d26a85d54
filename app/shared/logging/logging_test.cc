#include "app/shared/logging/logging.h"

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::logging {
namespace {

using quillory_testing::slurp;

// Logging is process-wide and installed once, so each case runs in a fresh
// child with stdout sent to a file; the parent checks what it left behind.
// With `terminal` the child's stdout is a terminal instead (a raw
// pseudo-terminal), and the parent copies what came out of it to the file.
int in_child(const fs::path& stdout_file, const std::function<void()>& body, bool terminal = false) {
  std::fflush(stdout);
  int master = -1, slave = -1;
  if (terminal) {
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (terminal) {
      if (::dup2(slave, STDOUT_FILENO) < 0) _exit(91);
      ::close(master);
      ::close(slave);
    } else if (!std::freopen(stdout_file.c_str(), "w", stdout)) {
      _exit(90);
    }
    body();
    std::fflush(stdout);
    _exit(0);
  }
  if (terminal) {
    ::close(slave);
    std::string seen;
    char buf[4096];
    for (;;) {  // until the child's end closes the terminal (EIO)
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    std::ofstream(stdout_file, std::ios::binary) << seen;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

constexpr bool kTerminal = true;

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"XDG_DATA_HOME", "HOME", "NO_COLOR", "QUILLORY_LOG"}) unsetenv(v);
  }
  fs::path out() const { return tmp_.path() / "stdout.txt"; }
  quillory_testing::TempDir tmp_;
};

TEST(LoggingDir, FromXdgDataHomeElseHome) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> want;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/dev.quillory.app/logs"},
      {{{"HOME", "/h"}}, "/h/.local/share/dev.quillory.app/logs"},
      {{{"XDG_DATA_HOME", ""}}, "dev.quillory.app/logs"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = log_dir(startup::MapEnvironment(c.vars));
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.want);
  }
}

TEST_F(Logging, WritesTodaysFileWithoutColourAndColouredStdout) {
  setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  quillory_base::rt::ManualClock clock;  // 2023-11-14 UTC
  int status = in_child(
      out(),
      [&] {
        init(clock);
        quillory_base::log::get("quillory::shell")->info("page load window={} event={}", "main", "started");
        quillory_base::log::get("quillory::shell")->debug("hidden by the default filter");
      },
      kTerminal);
  ASSERT_EQ(status, 0);
  fs::path dir = tmp_.path() / "dev.quillory.app" / "logs";
  std::string file = slurp(dir / "quillory.2023-11-14.log");
  EXPECT_NE(file.find(" INFO quillory::logging: log file enabled dir=" + dir.string() + "\n"), std::string::npos)
      << file;
  EXPECT_NE(file.find(" INFO quillory::shell: page load window=main event=started\n"), std::string::npos);
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
  // 2023-11-14T22:13:20.000000Z-style stamp at the start of each line.
  ASSERT_GE(file.size(), 28u);
  EXPECT_EQ(file[4], '-');
  EXPECT_EQ(file[10], 'T');
  EXPECT_EQ(file[26], 'Z');
  std::string console = slurp(out());
  EXPECT_NE(console.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << console;
  EXPECT_NE(console.find("page load window=main event=started"), std::string::npos);
}

TEST_F(Logging, ColourOnlyOnATerminalAndWithoutANonEmptyNoColor) {
  setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  struct Case {
    const char* no_color;  // nullptr: unset
    bool terminal;
    bool coloured;
  };
  for (const Case c : {Case{nullptr, true, true}, Case{"", true, true}, Case{"1", true, false},
                       Case{nullptr, false, false}, Case{"", false, false}, Case{"1", false, false}}) {
    SCOPED_TRACE(std::string(c.no_color ? c.no_color : "unset") +
                 (c.terminal ? " on a terminal" : " into a file"));
    if (c.no_color) setenv("NO_COLOR", c.no_color, 1);
    else unsetenv("NO_COLOR");
    ASSERT_EQ(in_child(out(), [] { init(); }, c.terminal), 0);
    const std::string console = slurp(out());
    EXPECT_NE(console.find("log file enabled"), std::string::npos);
    EXPECT_EQ(console.find('\x1b') != std::string::npos, c.coloured) << console;
  }
}

TEST_F(Logging, WithoutHomeOrDataDirLogsToStdoutWithTheWarning) {
  ASSERT_EQ(in_child(
                out(),
                [] {
                  init();
                  auto r = open_log_dir();
                  std::printf("open_log_dir=%s\n", r ? "ok" : r.error().c_str());
                },
                kTerminal),
            0);
  std::string console = slurp(out());
  EXPECT_NE(console.find("WARN\x1b[0m \x1b[2mquillory::logging:\x1b[0m log directory unavailable \u2014 logging to "
                         "stdout only"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("open_log_dir=log directory unavailable"), std::string::npos);
}

TEST_F(Logging, UncreatableDirectoryFallsBackToStdout) {
  std::ofstream(tmp_.path() / "file") << "x";
  setenv("XDG_DATA_HOME", (tmp_.path() / "file").c_str(), 1);
  setenv("NO_COLOR", "1", 1);
  ASSERT_EQ(in_child(out(), [] { init(); }), 0);
  EXPECT_NE(slurp(out()).find(" WARN quillory::logging: log directory unavailable"), std::string::npos);
}

TEST_F(Logging, KeepsTheSevenNewestDailyFiles) {
  setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  fs::path dir = tmp_.path() / "dev.quillory.app" / "logs";
  fs::create_directories(dir);
  std::ofstream(dir / "quillory.2023-11-01.log") << "old\n";  // older than anything the run writes
  std::ofstream(dir / "notes.txt") << "not a log\n";
  std::ofstream(dir / "quillory.latest.log") << "not a daily file\n";
  quillory_base::rt::ManualClock clock;
  ASSERT_EQ(in_child(out(),
                     [&] {
                       init(clock);
                       for (int day = 0; day < 8; ++day) {
                         quillory_base::log::get("quillory::test")->info("day {}", day);
                         clock.advance(std::chrono::hours(24));
                       }
                     }),
            0);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "quillory.latest.log", "quillory.2023-11-15.log",
                                          "quillory.2023-11-16.log", "quillory.2023-11-17.log",
                                          "quillory.2023-11-18.log", "quillory.2023-11-19.log",
                                          "quillory.2023-11-20.log", "quillory.2023-11-21.log"}));
  EXPECT_NE(slurp(dir / "quillory.2023-11-21.log").find("day 7"), std::string::npos);
}

TEST_F(Logging, TheDirectoryAndItsDailyFilesAreOwnerOnlyAlsoWhenAnEarlierRunLeftThemLoose) {
  setenv("NO_COLOR", "1", 1);
  for (const bool earlier_run : {false, true}) {
    SCOPED_TRACE(earlier_run ? "after a looser run" : "first run");
    quillory_testing::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const fs::path dir = data.path() / "dev.quillory.app" / "logs";
    if (earlier_run) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), 0755);
      for (const char* name : {"quillory.2023-11-13.log", "quillory.2023-11-14.log"}) {
        std::ofstream(dir / name) << "old\n";
        ::chmod((dir / name).c_str(), 0644);
      }
    }
    quillory_base::rt::ManualClock clock;  // 2023-11-14 UTC
    ASSERT_EQ(in_child(out(),
                       [&] {
                         init(clock);
                         quillory_base::log::get("quillory::shell")->info("page load");
                       }),
              0);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "quillory.2023-11-14.log"), 0600u);
    if (earlier_run) EXPECT_EQ(mode_of(dir / "quillory.2023-11-13.log"), 0600u);
  }
}

TEST_F(Logging, FilterDirectivesAndInvalidFallback) {
  setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  setenv("NO_COLOR", "1", 1);
  auto run = [&](const char* filter) {
    setenv("QUILLORY_LOG", filter, 1);
    EXPECT_EQ(in_child(out(),
                       [] {
                         init();
                         quillory_base::log::get("quillory::a")->debug("a-debug");
                         quillory_base::log::get("quillory::b")->debug("b-debug");
                         quillory_base::log::get("quillory::b")->info("b-info");
                       }),
              0);
    return slurp(out());
  };
  std::string s = run("warn,quillory::a=debug");
  EXPECT_NE(s.find("a-debug"), std::string::npos);
  EXPECT_EQ(s.find("b-info"), std::string::npos);
  s = run("debug");
  EXPECT_NE(s.find("b-debug"), std::string::npos);
  s = run("info,quillory::a=loud");  // invalid: the whole filter becomes "info"
  EXPECT_EQ(s.find("a-debug"), std::string::npos);
  EXPECT_NE(s.find("b-info"), std::string::npos);
}

TEST_F(Logging, SecondInitAborts) {
  unsetenv("HOME");
  EXPECT_DEATH(
      {
        init();
        init();
      },
      "failed to set global default subscriber");
}

TEST_F(Logging, OpenLogDirMakesTheDirectoryWithoutXdgOpen) {
  setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  setenv("PATH", "/nonexistent", 1);
  auto r = open_log_dir();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (tmp_.path() / "dev.quillory.app" / "logs").string());
  EXPECT_TRUE(fs::is_directory(*r));
  EXPECT_EQ(mode_of(*r), 0700u);
}

TEST_F(Logging, OpenLogDirAsksTheDesktopToOpenIt) {
  setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  const fs::path seen = tmp_.path() / "opened.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << ".part' && mv '" << seen.string() << ".part' '"
           << seen.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  auto r = open_log_dir();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(quillory_testing::eventually([&] { return fs::exists(seen); }, std::chrono::seconds(10),
                                           std::chrono::milliseconds(20)));
  EXPECT_EQ(slurp(seen), *r);
}

}  // namespace
}  // namespace quillory::logging
