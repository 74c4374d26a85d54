#include "app/viewer/connect/known_peers.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/shared/state/state.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "testing/temp_dir.h"

namespace quillory::connect {
namespace {

using quillory_proto::DeviceId;
using quillory_proto::PublicKey;

DeviceId id(std::uint32_t v) { return *DeviceId::create(v); }

PublicKey key(std::uint8_t first) {
  PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

std::string hex(const PublicKey& k) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : k) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Store {
  quillory_testing::TempDir dir;
  fs::path file = dir.path() / "known_peers.json";
  fs::path bad = dir.path() / "known_peers.json.bad";
  std::mutex writers;  // the file's writers' lock
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Captures the formatted log lines while it lives.
class LogLines {
 public:
  LogLines() { quillory_base::log::set_sinks({sink_}); }
  ~LogLines() { quillory_base::log::set_sinks({}); }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// Files that exist and do not read.
constexpr const char* kUnreadable[] = {
    R"({"a":"b","c":null})",  // a member that is not a string
    R"({"a":{"b":"c"}})",
    R"(["a","b"])",
    R"({"a":"b")",
    "not json",
    "",
};

TEST(PeerKeyEntry, RelayIsTrimmedAndAsciiLowerCased) {
  const struct {
    const char* relay;
    const char* entry;
  } cases[] = {
      {"relay.example:21116", "relay.example:21116/123456789"},
      {"  Relay.EXAMPLE:21116\t\n", "relay.example:21116/123456789"},
      {"ÄBC", "Äbc/123456789"},  // only ASCII letters change
      {"", "/123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_key_entry(c.relay, id(123456789)), c.entry) << c.relay;
  EXPECT_EQ(peer_key_entry("r", id(100000001)), "r/100000001");
}

TEST(KnownPeer, RelaySpellingsThatDifferOnlyInCaseOrEdgeSpaceShareOnePin) {
  Store s;
  pin_peer_key(s.writers, s.file, " Relay.Example ", id(123456789), key(1), false);
  EXPECT_EQ(known_peer(s.file, "relay.example", id(123456789)), (PeerKey{key(1), false}));
  EXPECT_EQ(known_peer(s.file, "RELAY.EXAMPLE\n", id(123456789)), (PeerKey{key(1), false}));
  EXPECT_FALSE(known_peer(s.file, "relay.example.", id(123456789)));
  EXPECT_FALSE(known_peer(s.file, "relay .example", id(123456789)));
  EXPECT_FALSE(known_peer(s.file, "relay.example", id(123456780)));
}

TEST(PinPeerKey, FirstPinWritesCompactOwnerOnlyJson) {
  Store s;
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(0xa0), true);
  const std::string expected_a = R"({"r/123456789":")" + hex(key(0xa0)) + R"(","r/123456789#v6":"6"})";
  EXPECT_EQ(read_all(s.file), expected_a);
  struct stat st {};
  ASSERT_EQ(::stat(s.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(known_peer(s.file, "r", id(123456789)), (PeerKey{key(0xa0), true}));
}

TEST(PinPeerKey, SameKeyAgainWritesOnceAndV6AddsOnlyTheMark) {
  Store s;
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
  const auto first = fs::last_write_time(s.file);
  struct stat before {};
  ASSERT_EQ(::stat(s.file.c_str(), &before), 0);
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
  struct stat after {};
  ASSERT_EQ(::stat(s.file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged pin must not rewrite the file";
  EXPECT_EQ(fs::last_write_time(s.file), first);

  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), true);
  auto keys = load_peer_keys(s.file);
  EXPECT_EQ(keys, (PeerKeys{{"r/123456789", hex(key(1))}, {"r/123456789#v6", "6"}}));
  // A false flag never removes the mark.
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
  EXPECT_EQ(known_peer(s.file, "r", id(123456789)), (PeerKey{key(1), true}));
}

TEST(PinPeerKey, StoredTextThatDiffersLeavesTheFileByteForByte) {
  const std::string upper = [] {
    std::string h = hex(key(0xa0));
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }();
  const struct {
    const char* name;
    std::string stored;  // value of r/123456789
  } cases[] = {
      {"another key", hex(key(2))},
      {"the same key in upper case", upper},
      {"malformed value", "zz"},
  };
  for (const auto& c : cases) {
    Store s;
    // Spaces and member order no writer of ours would produce: any rewrite shows.
    const std::string text = "{ \"x\" : \"kept\", \"r/123456789\": \"" + c.stored + "\" }";
    write_all(s.file, text);
    pin_peer_key(s.writers, s.file, "r", id(123456789), key(0xa0), true);
    EXPECT_EQ(read_all(s.file), text) << c.name;
  }
}

TEST(KnownPeer, AcceptsUpperCaseHexAndRejectsMalformedValues) {
  std::string upper = hex(key(0xa0));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    std::string text;
    std::optional<PeerKey> pin;
  } cases[] = {
      {"upper-case hex", R"({"r/123456789":")" + upper + R"("})", PeerKey{key(0xa0), false}},
      {"mark is 6", R"({"r/123456789":")" + hex(key(3)) + R"(","r/123456789#v6":"6"})",
       PeerKey{key(3), true}},
      {"mark of another value", R"({"r/123456789":")" + hex(key(3)) + R"(","r/123456789#v6":"7"})",
       PeerKey{key(3), false}},
      {"mark without entry", R"({"r/123456789#v6":"6"})", std::nullopt},
      {"63 digits", R"({"r/123456789":")" + hex(key(3)).substr(1) + R"("})", std::nullopt},
      {"65 digits", R"({"r/123456789":"0)" + hex(key(3)) + R"("})", std::nullopt},
      {"non-hex pair", R"({"r/123456789":"g)" + hex(key(3)).substr(1) + R"("})", std::nullopt},
      {"non-string value elsewhere", R"({"r/123456789":")" + hex(key(3)) + R"(","other":5})", std::nullopt},
      {"not an object", R"([")" + hex(key(3)) + R"("])", std::nullopt},
      {"truncated", R"({"r/123456789":")" + hex(key(3)), std::nullopt},
  };
  for (const auto& c : cases) {
    Store s;
    write_all(s.file, c.text);
    EXPECT_EQ(known_peer(s.file, "r", id(123456789)), c.pin) << c.name;
  }
}

TEST(LoadPeerKeys, MalformedFileIsEmptyAndTheNextPinMovesItAsideOwnerOnlyWithOneWarning) {
  {
    Store s;  // a missing file is nothing to keep
    LogLines log;
    EXPECT_TRUE(load_peer_keys(s.file).empty());
    pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
    EXPECT_EQ(load_peer_keys(s.file), (PeerKeys{{"r/123456789", hex(key(1))}}));
    EXPECT_FALSE(fs::exists(s.bad));
    EXPECT_TRUE(log.lines().empty());
  }
  for (const std::string damaged : kUnreadable) {
    SCOPED_TRACE(damaged);
    Store s;
    write_all(s.file, damaged);
    ::chmod(s.file.c_str(), 0644);
    LogLines log;
    // Reading stays as it was: empty, quiet, nothing moved; a forget has nothing to save.
    EXPECT_TRUE(load_peer_keys(s.file).empty());
    EXPECT_FALSE(known_peer(s.file, "r", id(123456789)));
    forget_peer_key(s.writers, s.file, "r", id(123456789));
    EXPECT_FALSE(fs::exists(s.bad));
    EXPECT_EQ(read_all(s.file), damaged);
    EXPECT_TRUE(log.lines().empty());

    pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), true);
    EXPECT_EQ(read_all(s.bad), damaged);
    EXPECT_EQ(mode_of(s.bad), 0600u);
    EXPECT_EQ(load_peer_keys(s.file), (PeerKeys{{"r/123456789", hex(key(1))}, {"r/123456789#v6", "6"}}));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string moved = "warning quillory::util: known peers: the file could not be read, moved it aside "
                              "file=" + s.file.string() + " to=" + s.bad.string();
    EXPECT_NE(lines[0].find(moved), std::string::npos) << lines[0];

    // Later pins replace known_peers.json only.
    pin_peer_key(s.writers, s.file, "r", id(987654321), key(2), false);
    EXPECT_EQ(read_all(s.bad), damaged);
    EXPECT_EQ(load_peer_keys(s.file).size(), 3u);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

TEST(PinPeerKey, FileRepairedAfterAFailedReadIsNotMovedAside) {
  Store s;
  write_all(s.file, R"({"other/1":"x","c":null})");
  EXPECT_FALSE(known_peer(s.file, "r", id(123456789)));
  write_all(s.file, R"({"other/1":"x"})");  // repaired by hand before the pin
  LogLines log;
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
  EXPECT_FALSE(fs::exists(s.bad));
  EXPECT_EQ(load_peer_keys(s.file), (PeerKeys{{"other/1", "x"}, {"r/123456789", hex(key(1))}}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(PinPeerKey, FailedMoveAsideLeavesTheFileAsItWasAndStoresNothing) {
  Store s;
  const std::string damaged = R"({"r/987654321":")" + hex(key(2)) + R"(","c":null})";
  write_all(s.file, damaged);
  ::chmod(s.file.c_str(), 0644);
  const ino_t before = inode_of(s.file);
  fs::create_directory(s.bad);  // a non-empty directory cannot be replaced by the rename
  write_all(s.bad / "keep", "k");
  {
    LogLines log;
    pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
    EXPECT_EQ(read_all(s.file), damaged);
    EXPECT_EQ(mode_of(s.file), 0644u);
    EXPECT_EQ(inode_of(s.file), before);
    EXPECT_EQ(read_all(s.bad / "keep"), "k");
    EXPECT_FALSE(known_peer(s.file, "r", id(123456789)));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("warning quillory::util: could not save known peer keys error="), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" aside=" + s.bad.string()), std::string::npos) << lines[0];
  }
  // Once the way is clear the next pin moves the file and stores its key.
  fs::remove_all(s.bad);
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
  EXPECT_EQ(read_all(s.bad), damaged);
  EXPECT_EQ(known_peer(s.file, "r", id(123456789)), (PeerKey{key(1), false}));
}

TEST(PinPeerKey, ForeignMembersSurviveAPin) {
  Store s;
  write_all(s.file, R"({"note":"free text","other/1":"x"})");
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
  EXPECT_EQ(load_peer_keys(s.file),
            (PeerKeys{{"note", "free text"}, {"other/1", "x"}, {"r/123456789", hex(key(1))}}));
}

TEST(ForgetPeerKey, RemovesEntryAndMarkAndLeavesUnknownPeersUntouched) {
  Store s;
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), true);
  pin_peer_key(s.writers, s.file, "r", id(987654321), key(2), false);
  const std::string before = read_all(s.file);
  struct stat st_before {};
  ASSERT_EQ(::stat(s.file.c_str(), &st_before), 0);
  forget_peer_key(s.writers, s.file, "r", id(111111111));
  struct stat st_after {};
  ASSERT_EQ(::stat(s.file.c_str(), &st_after), 0);
  EXPECT_EQ(st_before.st_ino, st_after.st_ino);
  EXPECT_EQ(read_all(s.file), before);

  forget_peer_key(s.writers, s.file, " R ", id(123456789));
  EXPECT_EQ(load_peer_keys(s.file), (PeerKeys{{"r/987654321", hex(key(2))}}));
  EXPECT_FALSE(known_peer(s.file, "r", id(123456789)));

  // A lone mark is removed too.
  write_all(s.file, R"({"r/555555555#v6":"6"})");
  forget_peer_key(s.writers, s.file, "r", id(555555555));
  EXPECT_EQ(read_all(s.file), "{}");

  Store empty;
  forget_peer_key(empty.writers, empty.file, "r", id(123456789));
  EXPECT_FALSE(fs::exists(empty.file));
}

TEST(SavePeerKeys, FailureIsLoggedAndLeavesTheCallerAlone) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  quillory_base::log::set_sinks({sink});
  Store s;
  fs::create_directory(s.file);  // a directory cannot be replaced by the save
  pin_peer_key(s.writers, s.file, "r", id(123456789), key(1), false);
  EXPECT_TRUE(fs::is_directory(s.file));
  EXPECT_FALSE(fs::exists(s.bad));  // a directory holds no pins to keep
  EXPECT_FALSE(known_peer(s.file, "r", id(123456789)));
  const auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("warning quillory::util: could not save known peer keys error="), std::string::npos)
      << lines[0];
  quillory_base::log::set_sinks({});
}

TEST(PinPeerKey, ConcurrentPinsOfDifferentPeersAllSurvive) {
  Store s;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto n = static_cast<std::uint32_t>(100000000 + t * 1000 + i);
        pin_peer_key(s.writers, s.file, "r", id(n), key(static_cast<std::uint8_t>(t * 16 + i)), i % 2 == 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto keys = load_peer_keys(s.file);
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * kPerThread * 3 / 2));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const auto n = static_cast<std::uint32_t>(100000000 + t * 1000 + i);
      EXPECT_EQ(known_peer(s.file, "r", id(n)),
                (PeerKey{key(static_cast<std::uint8_t>(t * 16 + i)), i % 2 == 0}));
    }
  }
}

TEST(KnownPeersFile, LivesInTheAppConfigDirectory) {
  quillory_testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(known_peers_file(), dir.path() / "dev.quillory.app" / "known_peers.json");
  state::AppState state;
  pin_peer_key(state, "r", id(123456789), key(1), false);
  EXPECT_EQ(known_peer("r", id(123456789)), (PeerKey{key(1), false}));
  EXPECT_TRUE(fs::exists(dir.path() / "dev.quillory.app" / "known_peers.json"));
  forget_peer_key(state, "r", id(123456789));
  EXPECT_FALSE(known_peer("r", id(123456789)));
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quillory::connect
