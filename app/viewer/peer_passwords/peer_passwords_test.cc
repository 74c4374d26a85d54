#include "app/viewer/peer_passwords/peer_passwords.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <atomic>
#include <random>
#include <thread>

#include "app/shared/account/account.h"
#include "base/log/log.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::peer_passwords {
namespace {

using quillory_base::rt::ManualClock;
using quillory_testing::slurp;
using quillory_testing::TempDir;

// The manual clock's wall time starts at 1,700,000,000 s.
constexpr std::uint64_t kStartMs = 1'700'000'000'000;

void put(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

ino_t inode(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t mode(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PeerPasswords : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path file_ = dir_.path() / "cfg" / kFileName;
  ManualClock clock_;
  std::mutex mu_;  // the file's lock
  quillory::account::Account account_;  // signed out: a replace asks its vault for nothing
};

TEST(PeerPasswordsKey, NineDigitsInAnySpacingShareOneKeyAndOtherIdsAreTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"123 456 789", "123456789"},   {" 123456789 ", "123456789"},   {"123456789", "123456789"},
      {"123\u00a0456\t789", "123456789"}, {"12 34", "12 34"},        {"  nas.local \n", "nas.local"},
      {"123-456-789", "123-456-789"}, {"1234567890", "1234567890"}, {"\u3000 \u2028", ""},
      {"", ""},
  };
  for (const auto& [id, k] : cases) EXPECT_EQ(key(id), k) << id;
}

TEST(PeerPasswordsParse, ToleratesOtherShapesAndSkipsOnlyBrokenEntries) {
  struct Case {
    const char* text;
    Map map;
  };
  const Case cases[] = {
      {R"([1,2])", {}},
      {R"("x")", {}},
      {R"(null)", {}},
      {R"({})", {}},
      {R"({"a":{"p":"pw","t":5}})", {{"a", {"pw", 5}}}},
      {R"({"a":"plain"})", {{"a", {"plain", 0}}}},
      {R"({"a":["pw",7]})", {{"a", {"pw", 7}}}},
      {R"({"a":[null,7]})", {{"a", {std::nullopt, 7}}}},
      {R"({"a":{"p":null,"t":9}})", {{"a", {std::nullopt, 9}}}},
      {R"({"a":{"t":9}})", {{"a", {std::nullopt, 9}}}},
      {R"({"a":{"p":"pw","t":3,"x":[1,{"y":2}],"note":"kept out"}})", {{"a", {"pw", 3}}}},
      {R"({"a":{"p":"pw"},"b":{"p":"ok","t":1}})", {{"b", {"ok", 1}}}},
      {R"({"a":{"p":5,"t":1},"b":{"p":"ok","t":2}})", {{"b", {"ok", 2}}}},
      {R"({"a":{"p":"pw","t":-1},"b":{"p":"ok","t":1.5},"c":{"p":"c","t":"1"},"d":{"p":"d","t":4}})",
       {{"d", {"d", 4}}}},
      {R"({"a":7,"b":true,"c":null,"d":["only"],"e":{"p":"e","t":1}})", {{"e", {"e", 1}}}},
      {R"({" 123 456 789 ":"as stored"})", {{" 123 456 789 ", {"as stored", 0}}}},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(parse(*value), c.map) << c.text;
  }
}

TEST_F(PeerPasswords, WritesPrettyInKeyByteOrderWithBothFields) {
  const Map map{{"b", {std::nullopt, 2}}, {"B", {"x\"y", 1}}, {"\u00e9", {"e", 3}}, {"123456789", {"pw", 4}}};
  ASSERT_TRUE(save(file_, map));
  EXPECT_EQ(slurp(file_),
            "{\n"
            "  \"123456789\": {\n    \"p\": \"pw\",\n    \"t\": 4\n  },\n"
            "  \"B\": {\n    \"p\": \"x\\\"y\",\n    \"t\": 1\n  },\n"
            "  \"b\": {\n    \"p\": null,\n    \"t\": 2\n  },\n"
            "  \"\u00e9\": {\n    \"p\": \"e\",\n    \"t\": 3\n  }\n"
            "}");
  EXPECT_EQ(load(file_), map);
  EXPECT_EQ(mode(file_), 0600u);
}

TEST_F(PeerPasswords, SetGetAndRemoveFollowTheKeyAndWriteOnlyChanges) {
  ASSERT_TRUE(set(mu_, file_, "123 456 789", "hunter2", clock_));
  EXPECT_EQ(get(mu_, file_, " 123456789 "), "hunter2");
  EXPECT_EQ(load(file_), (Map{{"123456789", {"hunter2", kStartMs}}}));
  const ino_t first = inode(file_);
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(set(mu_, file_, "123456789", "hunter2", clock_));  // the same password: not written, t stays
  EXPECT_EQ(inode(file_), first);
  EXPECT_EQ(load(file_).at("123456789").t, kStartMs);

  ASSERT_TRUE(set(mu_, file_, "123456789", "", clock_));  // empty removes
  EXPECT_EQ(get(mu_, file_, "123456789"), std::nullopt);
  EXPECT_EQ(load(file_).at("123456789"), (Entry{std::nullopt, kStartMs + 5000}));
  const ino_t removed = inode(file_);
  ASSERT_TRUE(set(mu_, file_, "123456789", std::nullopt, clock_));  // a marker already: nothing written
  EXPECT_EQ(inode(file_), removed);

  ASSERT_TRUE(set(mu_, file_, "nas.local", std::nullopt, clock_));  // never saved: a marker all the same
  EXPECT_EQ(load(file_).at("nas.local"), (Entry{std::nullopt, kStartMs + 5000}));
  ASSERT_TRUE(set(mu_, file_, "12 34", "x", clock_));
  EXPECT_EQ(load(file_).count("12 34"), 1u);
}

TEST_F(PeerPasswords, RefusesAnEmptyKeyAndMoreThan256ScalarValues) {
  std::string at_limit;
  for (int i = 0; i < 256; ++i) at_limit += "\u00e9";  // 512 bytes, 256 characters
  ASSERT_TRUE(set(mu_, file_, "a", at_limit, clock_));
  EXPECT_EQ(get(mu_, file_, "a"), at_limit);
  const std::string before = slurp(file_);
  EXPECT_EQ(set(mu_, file_, "a", at_limit + "x", clock_).error(),
            "The password is longer than 256 characters.");
  EXPECT_EQ(set(mu_, file_, " \t", "pw", clock_).error(), "no device");
  EXPECT_EQ(set(mu_, file_, "", std::nullopt, clock_).error(), "no device");
  EXPECT_EQ(slurp(file_), before);
}

TEST_F(PeerPasswords, IdsListOnlySavedPasswordsAscending) {
  ASSERT_TRUE(save(file_, {{"c", {"3", 1}}, {"a", {"1", 1}}, {"b", {std::nullopt, 1}}, {"B", {"2", 1}}}));
  EXPECT_EQ(ids(mu_, file_), (std::vector<std::string>{"B", "a", "c"}));
  EXPECT_TRUE(ids(mu_, dir_.path() / "none.json").empty());
}

TEST_F(PeerPasswords, MoveLeavesAMarkerAndDoesNothingWithoutAPasswordOrToTheSameKey) {
  ASSERT_TRUE(set(mu_, file_, "111111111", "pw", clock_));
  ASSERT_TRUE(set(mu_, file_, "gone", std::nullopt, clock_));
  const std::string before = slurp(file_);
  ASSERT_TRUE(move(mu_, file_, "222 222 222", "x", clock_));           // no entry
  ASSERT_TRUE(move(mu_, file_, "gone", "x", clock_));                  // only a marker
  ASSERT_TRUE(move(mu_, file_, "111 111 111", " 111111111", clock_));  // the same key
  EXPECT_EQ(slurp(file_), before);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(move(mu_, file_, "111 111 111", "nas.local", clock_));
  EXPECT_EQ(load(file_), (Map{{"111111111", {std::nullopt, kStartMs + 1000}},
                              {"gone", {std::nullopt, kStartMs}},
                              {"nas.local", {"pw", kStartMs + 1000}}}));
  EXPECT_EQ(move(mu_, file_, "nas.local", "  ", clock_).error(), "no device");
}

Map random_map(std::mt19937& rng) {
  // Few keys, times and passwords, so that collisions and ties are common.
  const char* keys[] = {"a", "b", "c", "d"};
  const char* passwords[] = {"x", "xy", "y", "\u00e9"};
  Map m;
  std::uniform_int_distribution<int> coin(0, 3);
  for (const char* k : keys) {
    if (coin(rng) == 0) continue;
    Entry e{std::nullopt, kStartMs - static_cast<std::uint64_t>(coin(rng))};
    if (coin(rng) != 0) e.p = passwords[coin(rng)];
    m.emplace(k, e);
  }
  return m;
}

TEST(PeerPasswordsMerge, IsCommutativeIdempotentAndBreaksTiesTheSameWayEverywhere) {
  std::mt19937 rng(20261219);
  for (int round = 0; round < 2000; ++round) {
    const Map a = random_map(rng), b = random_map(rng), c = random_map(rng);
    const Map ab = merged(a, b, kStartMs);
    EXPECT_EQ(ab, merged(b, a, kStartMs));
    EXPECT_EQ(merged(ab, b, kStartMs), ab);
    EXPECT_EQ(merged(ab, a, kStartMs), ab);
    EXPECT_EQ(merged(merged(a, b, kStartMs), c, kStartMs), merged(a, merged(b, c, kStartMs), kStartMs));
  }
  // Equal times: a password beats a marker; of two passwords the greater bytes, then the longer.
  const std::tuple<Entry, Entry, Entry> ties[] = {
      {{std::nullopt, 5}, {"pw", 5}, {"pw", 5}},
      {{"abc", 5}, {"abd", 5}, {"abd", 5}},
      {{"ab", 5}, {"abc", 5}, {"abc", 5}},
      {{"z", 5}, {"\u00e9", 5}, {"\u00e9", 5}},  // 0xC3 above 'z'
      {{"new", 6}, {"zzz", 5}, {"new", 6}},
      {{std::nullopt, 6}, {"pw", 5}, {std::nullopt, 6}},
  };
  for (const auto& [x, y, want] : ties) {
    EXPECT_EQ(merged({{"k", x}}, {{"k", y}}, 10).at("k"), want);
    EXPECT_EQ(merged({{"k", y}}, {{"k", x}}, 10).at("k"), want);
  }
}

TEST_F(PeerPasswords, MergePrunesMarkersOlderThan90DaysAndWritesOnlyAChange) {
  ASSERT_TRUE(save(file_, {{"old", {std::nullopt, kStartMs - 1}},
                           {"edge", {std::nullopt, kStartMs}},
                           {"pw", {"kept", 0}}}));
  clock_.advance(std::chrono::milliseconds(kMarkerLifetimeMs));  // the cut-off is now kStartMs
  EXPECT_EQ(merge_in(mu_, file_, {}, clock_), true);
  EXPECT_EQ(load(file_), (Map{{"edge", {std::nullopt, kStartMs}}, {"pw", {"kept", 0}}}));

  const ino_t before = inode(file_);
  EXPECT_EQ(merge_in(mu_, file_, {{"pw", {"abc", 0}}, {"edge", {std::nullopt, 10}}}, clock_), false);
  EXPECT_EQ(inode(file_), before);
  EXPECT_EQ(merge_in(mu_, dir_.path() / "absent.json", {}, clock_), false);
  EXPECT_FALSE(fs::exists(dir_.path() / "absent.json"));
  EXPECT_EQ(merge_in(mu_, file_, {{"new", {"pw", 1}}}, clock_), true);
  EXPECT_EQ(get(mu_, file_, "new"), "pw");
}

TEST_F(PeerPasswords, FileIsOwnerOnlyAtEveryInstantEvenWithAnOpenUmask) {
  const mode_t old_umask = ::umask(0);
  fs::create_directories(file_.parent_path());
  std::atomic<bool> done{false};
  std::atomic<int> looked{0};
  std::vector<std::string> exposed;
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(file_.parent_path(), ec)) {
        const mode_t m = mode(e.path());
        if (m != 0 && (m & 077) != 0) exposed.push_back(e.path().filename().string());
        ++looked;
      }
    }
  });
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(set(mu_, file_, "k" + std::to_string(i % 7), std::to_string(i), clock_));
  done = true;
  watcher.join();
  ::umask(old_umask);
  EXPECT_GT(looked.load(), 0);
  EXPECT_TRUE(exposed.empty()) << exposed.front();
  EXPECT_EQ(mode(file_), 0600u);
}

TEST_F(PeerPasswords, AFileThatIsNotJsonIsKeptAsOwnerOnlyBadBeforeTheNextSave) {
  fs::create_directories(file_.parent_path());
  put(file_, "{\"123456789\":{\"p\":\"pw\",\"t\":1}");  // one byte short
  ::chmod(file_.c_str(), 0644);
  EXPECT_TRUE(load(file_).empty());
  EXPECT_EQ(get(mu_, file_, "123456789"), std::nullopt);
  ASSERT_TRUE(set(mu_, file_, "nas", "x", clock_));
  fs::path bad = file_;
  bad += ".bad";
  EXPECT_EQ(slurp(bad), "{\"123456789\":{\"p\":\"pw\",\"t\":1}");
  EXPECT_EQ(mode(bad), 0600u);
  EXPECT_EQ(load(file_), (Map{{"nas", {"x", kStartMs}}}));

  // JSON of another shape reads as empty and is simply replaced.
  put(file_, "[1,2,3]");
  fs::remove(bad);
  ASSERT_TRUE(set(mu_, file_, "nas", "y", clock_));
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(load(file_), (Map{{"nas", {"y", kStartMs}}}));
}

TEST_F(PeerPasswords, AFailedSaveFailsWithTheSystemTextAndLeavesTheFile) {
  fs::create_directories(file_);  // a directory where the file belongs: the rename cannot replace it
  const auto r = set(mu_, file_, "a", "2", clock_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::error_code(EISDIR, std::system_category()).message());
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PeerPasswords, ReplaceSavesTheWorkingPasswordAndOnlyLogsTheOutcome) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  quillory_base::log::set_sinks({sink});
  ASSERT_TRUE(set(mu_, file_, "123456789", "old", clock_));
  replace(account_, mu_, file_, "123 456 789", "s3cr3t", clock_);
  EXPECT_EQ(get(mu_, file_, "123456789"), "s3cr3t");
  replace(account_, mu_, file_, "123456789", std::string(257, 'x'), clock_);
  EXPECT_EQ(get(mu_, file_, "123456789"), "s3cr3t");
  quillory_base::log::set_sinks({});
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("peer passwords: the host refused the saved password; saved the new one"), std::string::npos);
  EXPECT_NE(lines[1].find("peer passwords: cannot save the new password error=The password is longer than 256 "
                          "characters."),
            std::string::npos)
      << lines[1];
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
    EXPECT_EQ(line.find("xxxx"), std::string::npos) << line;
  }
}

TEST_F(PeerPasswords, SignOutDeletesOnlyAFileTheVaultHolds) {
  ASSERT_TRUE(set(mu_, file_, "123456789", "s3cr3t", clock_));
  const Map held = load(file_);
  Map other = held;
  other["nas.local"] = Entry{"pw", 5};
  const struct {
    const char* name;
    std::optional<Map> synced;
    bool deleted;
  } cases[] = {
      {"never synchronised", std::nullopt, false},
      {"changed since", other, false},
      {"an empty vault", Map{}, false},
      {"what the vault holds", held, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save(file_, held));
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    quillory_base::log::set_sinks({sink});
    clear_if_synced(mu_, file_, c.synced);
    quillory_base::log::set_sinks({});
    EXPECT_EQ(fs::exists(file_), !c.deleted) << c.name;
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), c.deleted ? 0u : 1u) << c.name;
    if (!c.deleted)
      EXPECT_NE(lines[0].find("peer passwords: kept the file; the vault has not seen its latest changes"),
                std::string::npos) << lines[0];
  }
  clear_if_synced(mu_, file_, held);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PeerPasswords, ClearDeletesTheFileAndOnlyLogsAFailure) {
  ASSERT_TRUE(set(mu_, file_, "123456789", "s3cr3t", clock_));
  clear(mu_, file_);
  EXPECT_FALSE(fs::exists(file_));
  clear(mu_, file_);  // nothing there: nothing happens

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  quillory_base::log::set_sinks({sink});
  fs::create_directories(file_ / "inside");  // a folder with something in it cannot be deleted as the file
  clear(mu_, file_);
  quillory_base::log::set_sinks({});
  EXPECT_TRUE(fs::exists(file_ / "inside"));
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("peer passwords: cannot delete the file error=Directory not empty"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace quillory::peer_passwords
