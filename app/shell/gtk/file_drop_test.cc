#include "app/shell/gtk/file_drop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using quillory::shell::file_drop::path_of_uri;
using quillory::shell::file_drop::Tracker;

nlohmann::json read(const std::string& text) { return nlohmann::json::parse(text); }

TEST(FileDrop, ADragEntersMovesAndDropsWithTheOfferedPathsAndItsPosition) {
  Tracker t;
  EXPECT_EQ(read(t.motion(10, 20)), read(R"({"type":"enter","paths":[],"position":{"x":10,"y":20}})"));
  t.offered({"file:///home/u/a.txt", "file:///home/u/two%20words.png", "https://example.invalid/x"});
  EXPECT_EQ(read(t.motion(11, 21)),
            read(R"({"type":"over","paths":["/home/u/a.txt","/home/u/two words.png"],"position":{"x":11,"y":21}})"));
  EXPECT_EQ(read(t.drop(12, 22)),
            read(R"({"type":"drop","paths":["/home/u/a.txt","/home/u/two words.png"],"position":{"x":12,"y":22}})"));
  // a drop ends the drag: no leave follows, the next motion enters again
  EXPECT_FALSE(t.leave().has_value());
  EXPECT_EQ(read(t.motion(1, 1))["type"], "enter");
  EXPECT_EQ(read(t.motion(1, 1))["paths"], nlohmann::json::array());
}

TEST(FileDrop, ALeaveIsToldOnceAndOnlyAfterAnEnter) {
  Tracker t;
  EXPECT_FALSE(t.leave().has_value());
  t.motion(5, 5);
  auto left = t.leave();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(read(*left)["type"], "leave");
  EXPECT_FALSE(t.leave().has_value());
  EXPECT_EQ(read(t.motion(5, 5))["type"], "enter");
}

TEST(FileDrop, OnlyLocalFileUrisArePaths) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///tmp/a", "/tmp/a"},
      {"file:///tmp/%C3%A9t%C3%A9.txt", "/tmp/été.txt"},
      {"file://localhost/tmp/b", "/tmp/b"},
      {"file://otherhost/tmp/a", std::nullopt},
      {"http://example.invalid/a", std::nullopt},
      {"/tmp/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(path_of_uri(uri), path) << uri;
}

}  // namespace
