#include "app/viewer/play/adapt_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "app/shared/state/state.h"
#include "base/short_names.h"
#include "testing/env.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::play::adapt_memory {
namespace {

using std::chrono::seconds;

// The ManualClock's wall time starts here.
constexpr std::uint64_t kStart = 1'700'000'000;

void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A wall clock fixed before 1970.
class Before1970 final : public rt::Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::time_point(seconds(-100));
  }
};

struct Store {
  quillory_testing::TempDir dir;
  fs::path file = dir.path() / kFileName;
  rt::ManualClock clock;
  std::mutex writers;  // the file's writers' lock
};

TEST(AdaptMemoryHint, YoungerThanThirtyDays) {
  struct Case {
    std::int64_t at_offset;  // `at` relative to now, seconds
    bool hinted;
  };
  const std::vector<Case> cases{
      {-static_cast<std::int64_t>(kHintAgeLimit), false},     // exactly 2592000 s old
      {-static_cast<std::int64_t>(kHintAgeLimit) + 1, true},  // a second younger
      {0, true},
      {3600, true},  // remembered "in the future": counts as new
      {-static_cast<std::int64_t>(kKeepAgeLimit) - 5, false},
  };
  for (const Case c : cases) {
    Store s;
    const auto at = static_cast<std::uint64_t>(static_cast<std::int64_t>(kStart) + c.at_offset);
    write_all(s.file, R"({"peer": {"kbps": 4000, "at": )" + std::to_string(at) + "}}");
    EXPECT_EQ(hint(s.file, "peer", s.clock), c.hinted ? std::optional<std::uint32_t>(4000) : std::nullopt)
        << c.at_offset;
  }
}

TEST(AdaptMemoryHint, AgesOnTheClock) {
  Store s;
  remember(s.writers, s.file, "peer", 6000, s.clock);
  s.clock.advance(seconds(kHintAgeLimit - 1));
  EXPECT_EQ(hint(s.file, "peer", s.clock), 6000u);
  s.clock.advance(seconds(1));
  EXPECT_EQ(hint(s.file, "peer", s.clock), std::nullopt);
}

TEST(AdaptMemoryHint, ReadsBothFormsAndRefusesBrokenFiles) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  };
  const std::string at = std::to_string(kStart);
  const std::vector<Case> cases{
      {R"({"peer": [5000, 1700000000]})", 5000},
      {R"({"peer": {"at": 1700000000, "kbps": 5000, "note": "x"}})", 5000},  // other members skipped
      {R"({"peer": {"kbps": 0, "at": 1700000000}})", std::nullopt},          // 0 never hints
      {R"({"other": {"kbps": 5000, "at": 1700000000}})", std::nullopt},
      {R"({"peer": {"kbps": 5000}})", std::nullopt},  // a missing `at` voids the file
      {R"({"peer": {"kbps": 5000, "at": 1700000000}, "x": {"kbps": 1}})", std::nullopt},
      {R"({"peer": {"kbps": 5000, "kbps": 5000, "at": 1700000000}})", std::nullopt},
      {R"({"peer": {"kbps": 5e3, "at": 1700000000}})", std::nullopt},
      {R"({"peer": [5000]})", std::nullopt},
      {R"([])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Store s;
    write_all(s.file, c.text);
    EXPECT_EQ(hint(s.file, "peer", s.clock), c.want) << c.text;
  }
  Store missing;
  EXPECT_EQ(hint(missing.file, "peer", missing.clock), std::nullopt);
  EXPECT_TRUE(load(missing.file).empty());
}

TEST(AdaptMemoryHint, KeysCompareByteForByte) {
  Store s;
  remember(s.writers, s.file, "Peer 1", 3000, s.clock);
  EXPECT_EQ(hint(s.file, "Peer 1", s.clock), 3000u);
  EXPECT_EQ(hint(s.file, "peer 1", s.clock), std::nullopt);
  EXPECT_EQ(hint(s.file, "Peer 1 ", s.clock), std::nullopt);
}

TEST(AdaptMemoryHint, BeforeNineteenSeventyEveryEntryIsYoung) {
  Store s;
  write_all(s.file, R"({"peer": {"kbps": 4000, "at": 0}})");
  EXPECT_EQ(hint(s.file, "peer", Before1970()), 4000u);
  remember(s.writers, s.file, "new", 2000, Before1970());
  EXPECT_EQ(load(s.file).at("new"), (Entry{2000, 0}));
}

TEST(AdaptMemoryRemember, WritesPrettyObjectsOwnerOnly) {
  Store s;
  remember(s.writers, s.file, "peer", 4500, s.clock);
  EXPECT_EQ(quillory_testing::slurp(s.file),
            "{\n  \"peer\": {\n    \"kbps\": 4500,\n    \"at\": " + std::to_string(kStart) + "\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(s.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s.clock.advance(seconds(10));
  remember(s.writers, s.file, "peer", 5000, s.clock);  // replaces
  EXPECT_EQ(load(s.file), (Memory{{"peer", Entry{5000, kStart + 10}}}));
}

TEST(AdaptMemoryRemember, OldEntriesSurviveUntilTheNextWrite) {
  Store s;
  const std::uint64_t old = kStart - kKeepAgeLimit - 1;
  const std::uint64_t edge = kStart - kKeepAgeLimit;  // exactly 90 days: kept
  write_all(s.file, R"({"old": [7000, )" + std::to_string(old) + R"(], "edge": [6000, )" +
                        std::to_string(edge) + "]}");
  EXPECT_EQ(hint(s.file, "old", s.clock), std::nullopt);
  EXPECT_EQ(load(s.file).count("old"), 1u);  // reading drops nothing
  remember(s.writers, s.file, "other", 3000, s.clock);
  const Memory m = load(s.file);
  EXPECT_EQ(m.count("old"), 0u);
  EXPECT_EQ(m.count("edge"), 1u);
  EXPECT_EQ(m.count("other"), 1u);
}

TEST(AdaptMemoryRemember, BrokenFileIsReplacedByTheNewEntryAlone) {
  Store s;
  write_all(s.file, R"({"a": {"kbps": 4000, "at": 1700000000}, "b": {"kbps": 4000}})");
  EXPECT_EQ(hint(s.file, "a", s.clock), std::nullopt);
  remember(s.writers, s.file, "c", 2500, s.clock);
  EXPECT_EQ(load(s.file), (Memory{{"c", Entry{2500, kStart}}}));
}

TEST(AdaptMemoryRemember, EmptyKeyOrZeroRateWritesNothing) {
  Store s;
  remember(s.writers, s.file, "", 4000, s.clock);
  remember(s.writers, s.file, "peer", 0, s.clock);
  EXPECT_FALSE(fs::exists(s.file));
  const std::string text = R"({"peer": [4000, 1700000000]})";
  write_all(s.file, text);
  remember(s.writers, s.file, "", 4000, s.clock);
  remember(s.writers, s.file, "peer", 0, s.clock);
  EXPECT_EQ(quillory_testing::slurp(s.file), text);
}

TEST(AdaptMemoryRemember, ConcurrentPlaysKeepEachOthersEntries) {
  Store s;
  constexpr int kPlays = 8;
  constexpr int kRounds = 5;
  std::latch start(kPlays);
  std::vector<std::thread> plays;
  for (int p = 0; p < kPlays; ++p) {
    plays.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r)
        remember(s.writers, s.file, "peer-" + std::to_string(p), 1000 + r, s.clock);
    });
  }
  for (auto& t : plays) t.join();
  const Memory m = load(s.file);
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kPlays));
  for (int p = 0; p < kPlays; ++p) EXPECT_EQ(m.at("peer-" + std::to_string(p)).kbps, 1000u + kRounds - 1);
}

TEST(AdaptMemoryAppFile, LivesInThePerAppDirectory) {
  quillory_testing::TempDir config;
  quillory_testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  EXPECT_EQ(memory_file(), config.path() / "dev.quillory.app" / "adapt-memory.json");
  state::AppState state;
  remember(state, "peer", 3300);
  EXPECT_EQ(hint("peer"), 3300u);
  EXPECT_TRUE(fs::exists(config.path() / "dev.quillory.app" / "adapt-memory.json"));
}

}  // namespace
}  // namespace quillory::play::adapt_memory
