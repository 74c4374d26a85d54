// The command line of quillory-service, run as a program in a private mount
// and network namespace (the store and the socket directory are tmpfs).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop_helper/linux/entry.h"
#include "desktop_helper/unix/service_test_support.h"
#include "base/short_names.h"

namespace linux_ = quillory_desktop_helper::linux;
using namespace quillory_base::short_names;
using namespace quillory_desktop_helper::testing;
using Level = spdlog::level::level_enum;

namespace {

const std::string kExe = QUILLORY_SERVICE_EXE;
const std::string kPrefix = "Quillory desktop service: ";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = enter_service_namespace(kUser);
    ASSERT_TRUE(r) << r.error();
  }
  static Output run(std::vector<std::string> args, std::uint32_t uid = 0, std::vector<std::string> env = {}) {
    args.insert(args.begin(), kExe);
    return run_program(args, uid, env);
  }
};

TEST_F(Cli, UnknownCommandsGiveTheUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--Daemon"}, {"--daemon=1"}, {"daemon"}, {"--daemonize"}, {"KVM-SETUP"}, {"--versions"}, {""}};
  for (const auto& args : cases) {
    const auto o = run(args);
    const std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(o.exit_code(), 1) << shown;
    EXPECT_EQ(o.err, std::string(linux_::kUsage) + kPrefix + "unknown command\n") << shown;
    EXPECT_EQ(o.out, "") << shown;
  }
}

TEST_F(Cli, MissingOperandsAreNamedBeforeAnythingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"kvm-proof"}, "kvm-proof: a missing argument"},
      {{"kvm-enroll"}, "kvm-enroll: a missing argument"},
      {{"kvm-enroll", "https://acct.example"}, "kvm-enroll: a missing argument"},
  };
  for (const auto& c : cases) {
    const auto o = run(c.args);
    EXPECT_EQ(o.exit_code(), 1);
    EXPECT_EQ(o.err, kPrefix + c.err + "\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Cli, VersionIgnoresFurtherArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--version", "--daemon", "x"}}) {
    const auto o = run(args);
    EXPECT_EQ(o.exit_code(), 0);
    EXPECT_EQ(o.out, "quillory-service 0.1.72\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(Cli, TheNanoKvmSelfTestsWithoutALoginPrintNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"kvm-check"}, {"kvm-shot"}, {"kvm-audio-on"}}) {
    const auto o = run(args);
    EXPECT_EQ(o.exit_code(), 1) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.err, kPrefix + "No such file or directory\n") << args[0];
  }
}

TEST_F(Cli, ANonRootStartFailsBeforeTouchingAnyFile) {
  const auto o = run({"--daemon"}, kUser, {"QUILLORY_LOG=trace"});
  EXPECT_EQ(o.exit_code(), 1);
  EXPECT_EQ(o.err, kPrefix + "the service must run as root\n");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(fs::is_empty("/var/lib/quillory"));
  EXPECT_FALSE(fs::exists("/run/quillory"));
}

TEST_F(Cli, ANonRootKvmStartFailsBeforeTouchingAnyFile) {
  const auto o = run({"--kvm"}, kUser, {"QUILLORY_LOG=trace"});
  EXPECT_EQ(o.exit_code(), 1);
  EXPECT_EQ(o.err, kPrefix + "the service must run as root\n");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(fs::is_empty("/var/lib/quillory"));
}

TEST_F(Cli, KvmUnenrollClearsTheStoreAndPrintsNothing) {
  std::ofstream("/var/lib/quillory/identity.key", std::ios::binary) << std::string(32, '\x21');
  std::ofstream("/var/lib/quillory/machine.json")
      << R"({"server":"https://acct.example","token":"qlm_t","user":"ann","fresh":false,"host":false})";
  const auto o = run({"kvm-unenroll"}, 0, {"QUILLORY_LOG=trace"});
  EXPECT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(read("/var/lib/quillory/machine.json"),
            "{\n  \"server\": null,\n  \"token\": null,\n  \"user\": null,\n  \"fresh\": false,\n  \"host\": true\n}");
  EXPECT_EQ(read("/var/lib/quillory/identity.key"), std::string(32, '\x21'));
}

TEST_F(Cli, KvmUnenrollMakesAStoreWhereNoneIs) {
  const auto o = run({"kvm-unenroll"});
  EXPECT_EQ(o.exit_code(), 0) << o.err;
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(read("/var/lib/quillory/identity.key").size(), 32u);
}

TEST_F(Cli, DaemonLogsLevelAndMessageInColourOnATerminalUnlessNoColor) {
  struct Case {
    const char* name;
    bool terminal;
    std::vector<std::string> env;
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"a terminal", true, {"QUILLORY_LOG=info"}, true},
      {"a terminal with NO_COLOR", true, {"NO_COLOR=1"}, false},
      {"a pipe", false, {"QUILLORY_LOG=info"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d;
    d.on_terminal = c.terminal;
    ASSERT_TRUE(d.start(c.env));
    bool ready_escaped = false, any_escaped = false;
    for (const auto& l : d.lines()) {
      any_escaped |= l.find('\x1b') != std::string::npos;
      ready_escaped |= l.find("\x1b[") != std::string::npos && l.find("service: ready") != std::string::npos;
    }
    EXPECT_EQ(ready_escaped, c.coloured);
    EXPECT_EQ(any_escaped, c.coloured);
    if (!c.coloured) EXPECT_TRUE(d.has_line("info service: ready version=0.1.72 machine="));
  }
}

TEST(LogFilter, DirectivesPickALevelPerTarget) {
  struct Case {
    const char* filter;
    const char* target;
    std::optional<Level> level;  // nothing: the filter does not parse
  };
  const Case cases[] = {
      {"info,quillory_core=info", "quillory_desktop_helper::unix", Level::info},
      {"info,quillory_core=info", "quillory_core::config", Level::info},
      {"warn,quillory_desktop_helper::unix=debug", "quillory_desktop_helper::unix::service", Level::debug},
      {"warn,quillory_desktop_helper::unix=debug", "quillory_desktop_helper::unixy", Level::warn},
      {"warn,quillory_desktop_helper=error,quillory_desktop_helper::unix=trace", "quillory_desktop_helper::unix",
       Level::trace},
      {"quillory_core=debug", "quillory_desktop_helper::unix", Level::off},
      {"DEBUG", "x", Level::debug},
      {" error , x=info ", "x", Level::info},
      {"off", "x", Level::off},
      {"loud", "x", std::nullopt},
      {"x=loud", "x", std::nullopt},
      {"=info", "x", std::nullopt},
      {"a b=info", "x", std::nullopt},
      {"", "x", std::nullopt},
      {",", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rule = linux_::parse_log_filter(c.filter);
    ASSERT_EQ(rule.has_value(), c.level.has_value()) << c.filter;
    if (rule) {
      EXPECT_EQ((*rule)(c.target), *c.level) << c.filter << " / " << c.target;
    }
  }
}

}  // namespace
