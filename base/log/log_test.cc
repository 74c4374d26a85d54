#include "base/log/log.h"

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace quillory_base::log {
namespace {

TEST(Log, LoggersAreNamedAfterTheirTargetAndShareSinks) {
  std::ostringstream out;
  set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto a = get("quillory_core::connection");
  auto b = get("quillory_core::config");
  EXPECT_EQ(a, get("quillory_core::connection"));
  a->info("go_online: registered with relay");
  b->warn("config: unreadable — using defaults");
  const std::string text = out.str();
  EXPECT_NE(text.find(" info quillory_core::connection: go_online: registered with relay\n"), std::string::npos);
  EXPECT_NE(text.find(" warning quillory_core::config: config: unreadable — using defaults\n"), std::string::npos);
}

TEST(Log, LevelAppliesToExistingAndNewLoggers) {
  std::ostringstream out;
  set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto before = get("test::before");
  init("test", spdlog::level::warn);
  auto after = get("test::after");
  before->info("hidden");
  after->info("hidden");
  after->error("shown");
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("shown"), std::string::npos);
  init("test", spdlog::level::info);
}

TEST(Log, ARuleSetsTheLevelPerTargetAndAPatternTheLayout) {
  std::ostringstream out;
  set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)}, "%l %v");
  auto quiet = get("rule::quiet");
  set_level_rule([](std::string_view target) {
    return target.starts_with("rule::loud") ? spdlog::level::debug : spdlog::level::err;
  });
  auto loud = get("rule::loud::inner");
  quiet->warn("hidden");
  loud->debug("shown");
  EXPECT_EQ(out.str(), "debug shown\n");
  init("test", spdlog::level::info);  // back to one level for everyone
  quiet->info("again");
  EXPECT_NE(out.str().find("info again"), std::string::npos);
  set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
}

TEST(LogColour, OnlyForATerminalAndWithoutANonEmptyNoColor) {
  int master = -1, terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct Case {
    const char* no_color;  // nullptr: unset
    int fd;
    bool colour;
  };
  for (const Case c : {Case{nullptr, terminal, true}, Case{"", terminal, true}, Case{"1", terminal, false},
                       Case{nullptr, pipe_ends[1], false}, Case{nullptr, file, false},
                       Case{nullptr, -1, false}}) {
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1);
    else ::unsetenv("NO_COLOR");
    EXPECT_EQ(colour_for(c.fd), c.colour) << (c.no_color ? c.no_color : "unset") << " fd " << c.fd;
  }
  ::unsetenv("NO_COLOR");
  for (int fd : {master, terminal, pipe_ends[0], pipe_ends[1], file}) ::close(fd);
}

}  // namespace
}  // namespace quillory_base::log
