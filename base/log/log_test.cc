#include "base/log/log.h"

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

}  // namespace
}  // namespace quillory_base::log
