// Confinement and listings on a fixture home folder with links in and out,
// hidden folders, a FIFO and a link swapped after its check.

#include "app/shared/fs_browse/jail.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/shared/fs_browse/browse.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::fs_browse {
namespace {

// <tmp>/home (the jail) beside <tmp>/other.
class FixtureHome : public ::testing::Test {
 protected:
  FixtureHome() {
    home = fs::canonical(dir.path()) / "home";
    other = fs::canonical(dir.path()) / "other";
    for (const fs::path& d : {home / "Documents", home / ".ssh", home / "order" / "z", other, home / ".config" / "dev.quillory.app",
                              home / ".config" / "editor"})
      fs::create_directories(d);
    for (const fs::path& f : {home / "Notes", home / ".sshx", home / ".ssh" / "id_rsa", home / "order" / "b",
                              home / "order" / "A", home / "order" / "c", other / "secret.txt",
                              home / ".config" / "dev.quillory.app" / "config.json"})
      quillory_testing::put_file(f, "x");
    quillory_testing::put_file(home / "Documents" / "report.pdf", "report");
    fs::create_symlink(home / ".ssh", home / "keys");
    fs::create_symlink("/etc/hosts", home / "hosts");
    fs::create_symlink("Documents/report.pdf", home / "report-link");
    fs::create_symlink("loop", home / "loop");
    ::mkfifo((home / "pipe").c_str(), 0600);
    jail = HomeJail::at(home);
  }

  SecretPaths hidden() const {
    return SecretPaths(secret_dirs(AppFolders{.home = home, .config = home / ".config" / "dev.quillory.app"}));
  }

  std::vector<std::string> names(const std::vector<wire::FsEntry>& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  quillory_testing::TempDir dir;
  fs::path home, other;
  std::optional<HomeJail> jail;
};

TEST_F(FixtureHome, RequestedPathsResolveInsideTheHomeFolderOnly) {
  ASSERT_TRUE(jail);
  struct Case {
    const char* requested;
    std::optional<fs::path> resolved;
  };
  const std::vector<Case> cases = {
      {"", home},
      {"Documents/..", home},
      {"Documents/report.pdf", home / "Documents" / "report.pdf"},
      {"report-link", home / "Documents" / "report.pdf"},
      {"keys", home / ".ssh"},
      {"../other", std::nullopt},
      {"../other/secret.txt", std::nullopt},
      {"Documents/../../other", std::nullopt},
      {"/etc", std::nullopt},
      {"/etc/hosts", std::nullopt},
      {"hosts", std::nullopt},
      {"loop", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(jail->resolve(c.requested), c.resolved);
  }
}

TEST_F(FixtureHome, HiddenPathsAreRefusedAsHiddenAlsoThroughALink) {
  struct Case {
    const char* requested;
    bool ok;
    bool hidden;
  };
  const std::vector<Case> cases = {
      {".ssh", false, true},           {".ssh/id_rsa", false, true},   {"keys", false, true},
      {"keys/id_rsa", false, true},    {".sshx", true, false},         {"Notes", true, false},
      {".config/dev.quillory.app", false, true}, {".config/dev.quillory.app/config.json", false, true},
      {".config/editor", true, false}, {"../other", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    auto r = jail->remote(c.requested, hidden());
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) EXPECT_EQ(r.error().hidden, c.hidden);
  }
}

TEST_F(FixtureHome, ListingsHideSecretsAndShowLinksByWhereTheyLead) {
  auto listed = list_dir_remote(*jail, "", hidden());
  ASSERT_TRUE(listed);
  std::map<std::string, wire::FsEntry> by_name;
  for (const auto& e : *listed) by_name[e.name] = e;
  EXPECT_FALSE(by_name.contains(".ssh"));
  EXPECT_TRUE(by_name.contains(".sshx"));
  EXPECT_TRUE(by_name.contains("Notes"));
  ASSERT_TRUE(by_name.contains("keys"));
  EXPECT_TRUE(by_name["keys"].dir);  // into the home folder: listed as what it leads to
  ASSERT_TRUE(by_name.contains("hosts"));
  EXPECT_FALSE(by_name["hosts"].dir);
  EXPECT_EQ(by_name["hosts"].size, 0u);  // outside: a file of size 0
  EXPECT_EQ(by_name["report-link"].size, 6u);
  EXPECT_EQ(by_name["loop"].size, 0u);
  // Listing through the link into .ssh is denied as hidden.
  auto through = list_dir_remote(*jail, "keys", hidden());
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().hidden);
  // Outside the home folder, a file, a missing path: empty listings.
  for (const char* p : {"../other", "/etc", "Notes", "missing"}) {
    auto r = list_dir_remote(*jail, p, hidden());
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(r->empty()) << p;
  }
  // The app's own folder is not listed under .config.
  auto config = list_dir_remote(*jail, ".config", hidden());
  ASSERT_TRUE(config);
  EXPECT_EQ(names(*config), (std::vector<std::string>{"editor"}));
}

TEST_F(FixtureHome, FoldersComeFirstThenNamesWithoutRegardToCase) {
  auto listed = list_dir_remote(*jail, "order", hidden());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"z", "A", "b", "c"}));
  EXPECT_TRUE((*listed)[0].dir);
}

TEST(CapForWire, CutsAt500EntriesOrTheByteBudgetWithASentinel) {
  std::vector<wire::FsEntry> short_names(600);
  for (std::size_t i = 0; i < short_names.size(); ++i) short_names[i].name = "f" + std::to_string(i);
  auto capped = cap_for_wire(short_names);
  ASSERT_EQ(capped.size(), 501u);
  EXPECT_EQ(capped.back().name, "\u2026 100 daha");
  EXPECT_TRUE(capped.back().sentinel);
  EXPECT_FALSE(capped[499].sentinel);

  // 200-byte names: 248 counted bytes each, so 198 fit in 49,152 (49,104).
  std::vector<wire::FsEntry> long_names(300);
  for (auto& e : long_names) e.name = std::string(200, 'n');
  capped = cap_for_wire(long_names);
  ASSERT_EQ(capped.size(), 199u);
  EXPECT_EQ(capped.back().name, "\u2026 102 daha");

  std::vector<wire::FsEntry> few(3);
  EXPECT_EQ(cap_for_wire(few).size(), 3u);  // nothing cut: no sentinel
}

TEST_F(FixtureHome, ARootOrMissingHomeIsNoJail) {
  EXPECT_FALSE(HomeJail::at("/"));
  EXPECT_FALSE(HomeJail::at(home / "missing"));
  const std::string keep(quillory_base::sys::env("HOME").value_or(""));
  ::setenv("HOME", "/", 1);
  EXPECT_FALSE(HomeJail::user());
  EXPECT_TRUE(list_dir("").empty());
  ::setenv("HOME", keep.c_str(), 1);
}

TEST_F(FixtureHome, OnlyRegularFilesOpenForDownloadAndAFifoDoesNotBlock) {
  EXPECT_TRUE(jail->open_remote("Notes", hidden(), Want::File));
  EXPECT_TRUE(jail->open_remote("report-link", hidden(), Want::File));
  for (const char* p : {"pipe", "Documents", "hosts", ".ssh/id_rsa", "keys/id_rsa"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(jail->open_remote(p, hidden(), Want::File));
  }
  EXPECT_TRUE(jail->open_remote("Documents", hidden(), Want::Folder));
}

TEST_F(FixtureHome, AFolderSwappedForALinkAfterItsCheckCannotLeadOutside) {
  fs::create_directories(home / "swap");
  quillory_testing::put_file(home / "swap" / "secret.txt", "inside");
  auto checked = jail->resolve("swap/secret.txt");
  ASSERT_TRUE(checked);
  // The path checked above now leads outside.
  fs::remove_all(home / "swap");
  fs::create_symlink(other, home / "swap");
  quillory_base::proc::Fd root(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(open_beneath(root.get(), checked->lexically_relative(home), O_RDONLY | O_CLOEXEC));
  // And the request itself, made now, is refused (the link leads outside).
  EXPECT_FALSE(jail->open_remote("swap/secret.txt", hidden(), Want::File));
}

TEST(SecretPaths, MatchWholeComponentsOnly) {
  const std::vector<std::string> list = {".ssh", ".docker/config.json"};
  struct Case {
    const char* path;
    bool hidden;
  };
  for (const Case& c : std::vector<Case>{{".ssh", true},
                                          {".ssh/id_rsa", true},
                                          {".sshx", false},
                                          {".docker/config.json", true},
                                          {".docker/other.json", false},
                                          {".docker", false},
                                          {"", false}}) {
    EXPECT_EQ(is_secret(c.path, list), c.hidden) << c.path;
  }
  EXPECT_TRUE(is_secret("anything", {""}));  // an app folder that is the home folder hides all
}

}  // namespace
}  // namespace quillory::fs_browse
