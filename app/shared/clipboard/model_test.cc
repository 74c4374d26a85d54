#include "app/shared/clipboard/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "base/text/text.h"
#include "testing/temp_dir.h"

namespace quillory::clipboard::model {
namespace {

const AllowFn kAllowAll = [](const fs::path&) { return true; };

void touch(const fs::path& p, std::uint64_t size = 0) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary); }
  if (size != 0) fs::resize_file(p, size);  // sparse: no blocks are written
}

std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

Entry dir(std::string path) { return Entry{std::move(path), 0, true}; }
Entry file(std::string path, std::uint64_t size = 1) { return Entry{std::move(path), size, false}; }

// --- Hash ---

TEST(ContentHash, TextLineEndsImageShapeAndKinds) {
  EXPECT_EQ(hash_text("x\r\ny"), hash_text("x\ny"));
  EXPECT_EQ(hash_text("a\r\n\r\nb\r\n"), hash_text("a\n\nb\n"));
  EXPECT_NE(hash_text("x\ry"), hash_text("x\ny"));  // a lone CR stays
  EXPECT_NE(hash_text("x\r\ny"), hash_text("xy"));
  EXPECT_EQ(Content(Text{"x\r\ny"}).hash(), hash_text("x\ny"));

  const std::vector<std::uint8_t> pixels(2 * 3 * 4, 7);
  EXPECT_NE(Content(Image{2, 3, pixels}).hash(), Content(Image{3, 2, pixels}).hash());
  EXPECT_EQ(Content(Image{2, 3, pixels}).hash(), Content(Image{2, 3, pixels}).hash());

  EXPECT_NE(Content(Files{{"/a", "/b"}}).hash(), Content(Files{{"/b", "/a"}}).hash());
  EXPECT_NE(Content(Files{{"/ab"}}).hash(), Content(Files{{"/a", "b"}}).hash());  // each path ends with a 0
  EXPECT_NE(Content(Files{{"a"}}).hash(), hash_text("a"));
  // A path that is not UTF-8 hashes as its lossy text.
  EXPECT_EQ(Content(Files{{fs::path("/x\xff")}}).hash(), Content(Files{{fs::path("/x\xef\xbf\xbd")}}).hash());
}

// --- Manifest JSON ---

TEST(ManifestJson, CompactFormAndReadingRules) {
  const Manifest m{{dir("a"), file("a/b.txt", 5)}};
  EXPECT_EQ(json::write(m),
            R"({"entries":[{"path":"a","size":0,"dir":true},{"path":"a/b.txt","size":5,"dir":false}]})");
  EXPECT_EQ(json::read<Manifest>(json::write(m)), m);
  EXPECT_EQ(json::read<Manifest>(R"({"entries":[{"path":"x"}],"v":2})"), (Manifest{{file("x", 0)}}));
  EXPECT_EQ(json::read<Manifest>(R"({"entries":[{"dir":true,"path":"d","icon":"f"}]})"), (Manifest{{dir("d")}}));
  struct Refusal {
    std::string_view text, error;
  } refusals[] = {
      {R"({})", "missing field `entries`"},
      {R"({"entries":[{"size":1}]})", "missing field `path`"},
      {R"({"entries":[{"path":"a","size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"entries":[{"path":"a","dir":"yes"}]})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"entries":{}})", "invalid type: map, expected a sequence"},
      {R"({"entries":[],"entries":[]})", "duplicate field `entries`"},
  };
  for (const auto& r : refusals) {
    auto got = json::read<Manifest>(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_EQ(got.error().message, r.error) << r.text;
  }
}

// --- build ---

TEST(Build, TopLevelNamesAreUniqueWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> names;   // the same name from different folders
    std::vector<std::string> chosen;
  } cases[] = {
      {{"Report.txt", "report.TXT"}, {"Report.txt", "report (2).TXT"}},
      {{".bashrc", ".bashrc"}, {".bashrc", ".bashrc (2)"}},
      {{"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (2).gz"}},
      {{"notes.", "notes."}, {"notes.", "notes (2)."}},
      {{"a", "A", "a"}, {"a", "A (2)", "a (3)"}},
      {{"x (2)", "x", "x"}, {"x (2)", "x", "x (3)"}},
      {{"\u0130", "i\u0307"}, {"\u0130", "i\u0307 (2)"}},  // İ lower-cases to i and a combining dot
  };
  for (const auto& c : cases) {
    quillory_testing::TempDir tmp;
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      paths.push_back(tmp.path() / std::to_string(i) / c.names[i]);
      touch(paths.back(), 3);
    }
    auto built = build(paths, kAllowAll);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->names, c.chosen);
    EXPECT_EQ(paths_of(built->entries), c.chosen);
    EXPECT_EQ(built->total, 3 * c.names.size());
  }
}

TEST(Build, WalksFoldersInPreOrderWithChildrenInByteOrder) {
  quillory_testing::TempDir tmp;
  const fs::path top = tmp.path() / "top";
  for (const char* name : {"b", "B", "a", "\u00e9"}) touch(top / name, 2);
  touch(top / "sub" / "z", 4);
  fs::create_directories(top / "empty");
  touch(tmp.path() / "loose.txt", 1);
  auto built = build({top, tmp.path() / "loose.txt"}, kAllowAll);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(paths_of(built->entries), (std::vector<std::string>{"top", "top/B", "top/a", "top/b", "top/empty",
                                                                "top/sub", "top/sub/z", "top/\u00e9", "loose.txt"}));
  EXPECT_EQ(built->names, (std::vector<std::string>{"top", "loose.txt"}));
  EXPECT_EQ(built->total, 2 * 4 + 4 + 1);
  EXPECT_EQ(built->skipped, 0u);
  ASSERT_EQ(built->sources.size(), built->entries.size());
  EXPECT_FALSE(built->sources[0]);
  EXPECT_EQ(built->sources[1], top / "B");
  EXPECT_FALSE(built->sources[5]);
  EXPECT_EQ(built->sources[6], top / "sub" / "z");
  EXPECT_TRUE(built->entries[5].dir);
  EXPECT_EQ(built->entries[6].size, 4u);
}

TEST(Build, EntryLimitCountsTheFolderItself) {
  for (const std::size_t files : {999u, 1000u}) {
    quillory_testing::TempDir tmp;
    const fs::path folder = tmp.path() / "many";
    fs::create_directories(folder);
    for (std::size_t i = 0; i < files; ++i) touch(folder / ("f" + std::to_string(i)));
    auto built = build({folder}, kAllowAll);
    if (files == 999) {
      ASSERT_TRUE(built) << built.error();
      EXPECT_EQ(built->entries.size(), kMaxEntries);
    } else {
      EXPECT_EQ(built.error(), "too many files");
    }
  }
}

TEST(Build, TotalSizeLimitIsTwoGibibytes) {
  quillory_testing::TempDir tmp;
  touch(tmp.path() / "exact", kMaxTotal);
  touch(tmp.path() / "over", kMaxTotal + 1);
  touch(tmp.path() / "one", 1);
  auto exact = build({tmp.path() / "exact"}, kAllowAll);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->total, kMaxTotal);
  EXPECT_EQ(build({tmp.path() / "over"}, kAllowAll).error(), "the files are too large");
  EXPECT_EQ(build({tmp.path() / "exact", tmp.path() / "one"}, kAllowAll).error(), "the files are too large");
}

TEST(Build, DeepChainStopsAtTheComponentLimit) {
  quillory_testing::TempDir tmp;
  fs::path deepest = tmp.path() / "d1";
  for (int level = 2; level <= 40; ++level) deepest /= "d" + std::to_string(level);
  touch(deepest / "bottom.txt");
  auto built = build({tmp.path() / "d1"}, kAllowAll);
  ASSERT_TRUE(built) << built.error();
  ASSERT_EQ(built->entries.size(), kMaxDepth);
  const std::string& last = built->entries.back().path;
  EXPECT_EQ(std::count(last.begin(), last.end(), '/') + 1, static_cast<long>(kMaxDepth));
  EXPECT_TRUE(last.ends_with("/d32"));
  EXPECT_TRUE(built->entries.back().dir);
  EXPECT_EQ(built->skipped, 1u);
}

TEST(Build, LinksPipesRefusedAndUnreadablePathsAreSkippedAndCounted) {
  quillory_testing::TempDir tmp;
  touch(tmp.path() / "real.txt", 2);
  fs::create_symlink(tmp.path() / "real.txt", tmp.path() / "link");
  ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);
  const fs::path missing = tmp.path() / "gone";
  touch(tmp.path() / "folder" / "keep", 1);
  touch(tmp.path() / "folder" / "secret", 1);
  fs::create_symlink("/etc", tmp.path() / "folder" / "etc");
  ASSERT_EQ(::mkfifo((tmp.path() / "folder" / "fifo").c_str(), 0600), 0);

  const std::vector<fs::path> rejects = {tmp.path() / "link", tmp.path() / "pipe", missing, "/", tmp.path() / ".."};
  EXPECT_EQ(build(rejects, kAllowAll).error(), "no file to send");

  const AllowFn no_secrets = [](const fs::path& p) { return p.filename() != "secret" && p.filename() != "real.txt"; };
  std::vector<fs::path> mixed = rejects;
  mixed.push_back(tmp.path() / "real.txt");  // refused by the predicate
  mixed.push_back(tmp.path() / "folder");
  auto built = build(mixed, no_secrets);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(paths_of(built->entries), (std::vector<std::string>{"folder", "folder/keep"}));
  EXPECT_EQ(built->names, (std::vector<std::string>{"folder"}));
  // Five rejects, the refused file, and inside the folder a link, a pipe and a refused file.
  EXPECT_EQ(built->skipped, 5u + 1u + 3u);
}

// While it lives, file access is checked as an unprivileged user: root
// would open any folder. Only the user changes (the groups stay), so the
// files it reads are open to group and others alike. Nothing when the test
// does not run as root.
class Unprivileged {
 public:
  Unprivileged() : was_root_(::geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(::seteuid(kNobody), 0);
    }
  }
  ~Unprivileged() {
    if (was_root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

 private:
  static constexpr uid_t kNobody = 65534;
  bool was_root_;
};

TEST(Build, FolderThatCannotBeOpenedKeepsItsEntryAndCountsOne) {
  quillory_testing::TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  touch(tmp.path() / "top" / "locked" / "inside", 1);
  touch(tmp.path() / "top" / "open.txt", 1);
  fs::permissions(tmp.path() / "top", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tmp.path() / "top" / "locked", fs::perms::none);
  std::expected<Built, std::string> built;
  {
    Unprivileged as_user;
    built = build({tmp.path() / "top"}, kAllowAll);
  }
  fs::permissions(tmp.path() / "top" / "locked", fs::perms::owner_all);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(paths_of(built->entries), (std::vector<std::string>{"top", "top/locked", "top/open.txt"}));
  EXPECT_EQ(built->skipped, 1u);
}

TEST(Build, TrailingSlashNamesTheFolder) {
  quillory_testing::TempDir tmp;
  touch(tmp.path() / "photos" / "a.png", 1);
  auto built = build({fs::path(tmp.path().native() + "/photos/")}, kAllowAll);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(paths_of(built->entries), (std::vector<std::string>{"photos", "photos/a.png"}));
}

TEST(Build, NamesThatAreNotUtf8BecomeLossyText) {
  quillory_testing::TempDir tmp;
  touch(tmp.path() / "top" / "bad\xff", 1);
  auto built = build({tmp.path() / "top"}, kAllowAll);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->entries[1].path, "top/bad\uFFFD");
  EXPECT_EQ(built->sources[1], tmp.path() / "top" / "bad\xff");
}

// --- validate ---

std::vector<Entry> chain(std::size_t levels, const std::string& leaf) {
  std::vector<Entry> out;
  std::string path;
  for (std::size_t i = 0; i + 1 < levels; ++i) {
    path += (i == 0 ? "" : "/") + std::string("d");
    out.push_back(dir(path));
  }
  out.push_back(file(path + "/" + leaf));
  return out;
}

TEST(Validate, RefusesWithTheQuotedPath) {
  struct Case {
    std::vector<Entry> entries;
    std::string_view error;
  } cases[] = {
      {{}, "the list of files is empty"},
      {{file("docs/readme"), dir("docs")}, "a file comes before its folder: \"docs/readme\""},
      {{file("a"), file("a/b")}, "a file comes before its folder: \"a/b\""},
      {{dir("a"), file("a/../b")}, "a bad name in the list: \"a/../b\""},
      {{dir("a"), file("a//b")}, "a bad name in the list: \"a//b\""},
      {{file("./x")}, "a bad name in the list: \"./x\""},
      {{file("/etc/passwd")}, "a bad name in the list: \"/etc/passwd\""},
      {{file("x/")}, "a bad name in the list: \"x/\""},
      {{file("")}, "a bad name in the list: \"\""},
      {{file("..")}, "a bad name in the list: \"..\""},
      {{dir("A"), file("a")}, "two entries have the same name: \"a\""},
      {{dir("\u0130"), file("i\u0307")}, "two entries have the same name: \"i\u0307\""},
      {{dir("d"), file("d/x\u202E"), file("d/x")}, "two entries have the same name: \"d/x\""},
      {{dir("d"), file("d/\\..\\evil"), file("d/evil")}, "two entries have the same name: \"d/evil\""},
      {{file("x\n\"y\t\\\x01"), file("x\n\"y\t\\\x01")}, R"(two entries have the same name: "x\n\"y\t\\\u{1}")"},
      {{dir("d"), file("d/a/../b")}, "a bad name in the list: \"d/a/../b\""},
      {chain(33, ".."), "the folders are too deep"},
      {chain(33, "f"), "the folders are too deep"},
      {{file("a", kMaxTotal), file("b", 1)}, "the files are too large"},
      {{file("a", UINT64_MAX), file("b", UINT64_MAX)}, "the files are too large"},
  };
  for (const auto& c : cases) {
    auto got = validate(Manifest{c.entries});
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Validate, TooManyEntriesIsRefusedBeforeAnyIsLookedAt) {
  Manifest m{std::vector<Entry>(kMaxEntries + 1, file(".."))};
  EXPECT_EQ(validate(m).error(), "more than 1000 files");
  m.entries.pop_back();
  EXPECT_EQ(validate(m).error(), "a bad name in the list: \"..\"");
}

TEST(Validate, GivesSanitisedRelativePathsWithTheirIndexes) {
  auto got = validate(Manifest{{dir("Docs"), file("Docs/a.txt", 5), Entry{"Docs/sub", 9, true},
                                file("Docs/sub/\u202Egpj.exe", 2), file("top.bin", kMaxTotal - 7)}});
  ASSERT_TRUE(got) << got.error();
  const std::vector<SafeEntry> want = {
      {"Docs", 0, 0, true},
      {"Docs/a.txt", 5, 1, false},
      {"Docs/sub", 0, 2, true},       // a folder's size counts for nothing
      {"Docs/sub/gpj.exe", 2, 3, false},
      {"top.bin", kMaxTotal - 7, 4, false},
  };
  EXPECT_EQ(*got, want);
  auto deep = validate(Manifest{chain(32, "leaf")});
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(std::distance(deep->back().path.begin(), deep->back().path.end()), 32);
}

// Any list that passes gives paths that stay inside the folder they are
// made under: relative, without ".", ".." or empty components, at most
// kMaxDepth deep. Random lists from a hostile alphabet.
TEST(Validate, AcceptedPathsStayInsideTheDestination) {
  const std::vector<std::string> parts = {"a", "A", "..", ".", "", "b\\..", "\u202E", " ", "\x01", "c/..", "/",
                                          "d\\", "..\\..", "\u00e9", "x.txt"};
  std::mt19937 rng(76);
  const fs::path destination = "/srv/in";
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    Manifest m;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      std::string path;
      const int depth = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < depth; ++k) path += (k ? "/" : "") + parts[rng() % parts.size()];
      m.entries.push_back(Entry{path, rng() % 3, rng() % 2 == 0});
    }
    auto got = validate(m);
    if (!got) continue;
    ++accepted;
    for (const auto& e : *got) {
      ASSERT_TRUE(e.path.is_relative()) << e.path;
      std::size_t depth = 0;
      for (const auto& c : e.path) {
        ++depth;
        ASSERT_TRUE(c != "" && c != "." && c != "..") << e.path;
      }
      ASSERT_LE(depth, kMaxDepth);
      const fs::path joined = (destination / e.path).lexically_normal();
      ASSERT_EQ(joined.lexically_relative(destination).native().find(".."), std::string::npos) << e.path;
    }
  }
  EXPECT_GT(accepted, 100);
}

// --- shown_name ---

TEST(ShownName, SanitisesAndShortensPastEightyCharacters) {
  const std::string eighty = std::string(40, 'a') + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_EQ(shown_name(eighty), eighty);
  const std::string long_name = eighty + "z";
  const std::string shown = shown_name(long_name);
  EXPECT_EQ(quillory_base::text::count_scalars(shown), 80u);
  EXPECT_TRUE(shown.ends_with("\u2026"));
  EXPECT_EQ(shown, eighty.substr(0, 40 + 39 * 2) + "\u2026");
  EXPECT_EQ(shown_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(shown_name(" .. "), "file");
  EXPECT_EQ(shown_name("a\u202Eb"), "ab");
}

}  // namespace
}  // namespace quillory::clipboard::model
