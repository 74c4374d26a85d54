#include "app/agent/tools/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::agent::files {
namespace {

using quillory_testing::slurp;

const std::string kToken = std::string(kTransferPrefix) + std::string(42, 'A') + "_";

TEST(TransferPath, TokenForm) {
  EXPECT_EQ(transfer_path(kToken), "/v1/files/" + kToken);
  EXPECT_EQ(transfer_path(std::string(kTransferPrefix) + "aZ09-_" + std::string(37, 'q')).has_value(), true);
  for (const std::string bad : {kToken.substr(0, 46), kToken + "x", "abc_" + kToken.substr(4),
                                kToken.substr(0, 20) + "." + kToken.substr(21), kToken.substr(0, 20) + "/" + kToken.substr(21),
                                std::string()})
    EXPECT_EQ(transfer_path(bad).error(), kBadTokenText) << bad;
}

TEST(TransferPath, OneSlashBeforeThePath) {
  EXPECT_EQ(request_url("https://acct.example//", "/v1/files/x"), "https://acct.example/v1/files/x");
  EXPECT_EQ(request_url("https://acct.example", "/v1/files/x"), "https://acct.example/v1/files/x");
}

TEST(Resolve, HomeAndRefusals) {
  const std::optional<std::string> home = "/home/ann";
  EXPECT_EQ(resolve(" ~ ", home), fs::path("/home/ann"));
  EXPECT_EQ(resolve("~/a/b.txt", home), fs::path("/home/ann/a/b.txt"));
  EXPECT_EQ(resolve("notes.txt", home), fs::path("/home/ann/notes.txt"));
  EXPECT_EQ(resolve("/etc/x", std::nullopt), fs::path("/etc/x"));
  EXPECT_EQ(resolve("  ", home).error(), kEmptyPathText);
  EXPECT_EQ(resolve("~user/x", home).error(),
            "~user/x: only ~ (the home directory of this user) is supported. Give an absolute path.");
  EXPECT_EQ(resolve("~", std::nullopt).error(), kNoHomeText);
  EXPECT_EQ(resolve("rel", std::nullopt).error(), kNoHomeText);
}

TEST(ServerError, DetailOrStatus) {
  EXPECT_EQ(server_error(404, json::Value{{"detail", "No such transfer."}}), "No such transfer.");
  EXPECT_EQ(server_error(500, json::Value()), "The account server answered 500 to the transfer.");
  EXPECT_EQ(server_error(403, json::Value{{"detail", 3}}), "The account server answered 403 to the transfer.");
}

class LocalFiles : public ::testing::Test {
 protected:
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }
  static void put(const fs::path& p, const std::string& body, mode_t mode = 0644) {
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++n;
    return n;
  }
  quillory_testing::TempDir dir_;
};

TEST_F(LocalFiles, PrepareRules) {
  put(at("old.txt"), "old");
  EXPECT_EQ(prepare(dir_.path(), true, true).error(),
            dir_.path().string() + " is a folder. Give the full path of the file, with its name.");
  EXPECT_EQ(prepare(at("none/"), true, true).error(),
            at("none/").string() + " is a folder. Give the full path of the file, with its name.");
  EXPECT_EQ(prepare(at("old.txt"), false, false).error(),
            at("old.txt").string() + " exists. Set `overwrite` to true to replace it.");
  EXPECT_TRUE(prepare(at("old.txt"), true, false));
  EXPECT_TRUE(prepare(at("new.txt"), false, false));
  EXPECT_EQ(prepare("file-only", false, false).error(), "file-only has no folder.");
  EXPECT_EQ(prepare(at("a/b/c.txt"), false, false).error(),
            "The folder " + at("a/b").string() + " does not exist. Set `create_dirs` to true to make it.");
  EXPECT_TRUE(prepare(at("a/b/c.txt"), false, true));
  EXPECT_TRUE(fs::is_directory(at("a/b")));
  put(at("plain"), "");
  EXPECT_TRUE(prepare(at("plain/x/y"), false, true).error().starts_with("Cannot make the folder " + at("plain/x").string() + ": "));
}

TEST_F(LocalFiles, PartReplacesOnlyAtTheEnd) {
  put(at("t.bin"), "old", 0600);
  {
    auto part = Part::create(at("t.bin"));
    ASSERT_TRUE(part) << part.error();
    const std::string name = part->temp().filename().string();
    EXPECT_TRUE(name.starts_with(".t.bin.")) << name;
    EXPECT_TRUE(name.ends_with(".quillory-part")) << name;
    ASSERT_TRUE(part->write("new bytes"));
    EXPECT_EQ(slurp(at("t.bin")), "old");
    EXPECT_EQ(part->finish(false).error(), at("t.bin").string() + " exists. Set `overwrite` to true to replace it.");
    EXPECT_EQ(part->write("x").error(), kClosedText);
    EXPECT_EQ(part->finish(true).error(), kClosedText);
  }
  EXPECT_EQ(entries(), 1u) << "the refused part is gone";
  EXPECT_EQ(slurp(at("t.bin")), "old");

  auto part = Part::create(at("t.bin"));
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->write("new bytes"));
  EXPECT_EQ(part->finish(true), true);
  EXPECT_EQ(slurp(at("t.bin")), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(at("t.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the old file's mode is kept";
  EXPECT_EQ(entries(), 1u);

  auto fresh = Part::create(at("fresh.bin"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->finish(false), false);
  EXPECT_EQ(slurp(at("fresh.bin")), "");
}

TEST_F(LocalFiles, DroppedPartLeavesNothing) {
  {
    auto part = Part::create(at("gone.bin"));
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->write(std::string(100000, 'x')));
    auto moved = std::move(*part);
  }
  EXPECT_EQ(entries(), 0u);
  EXPECT_TRUE(Part::create(at("missing/x")).error().starts_with("Cannot write in " + at("missing").string() + ": "));
}

}  // namespace
}  // namespace quillory::agent::files
