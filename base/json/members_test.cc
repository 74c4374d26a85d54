#include "base/json/members.h"
#include "base/short_names.h"

#include <gtest/gtest.h>

using namespace quillory_base::short_names;

namespace {

const json::Value kArgs = {{"url", "https://a.test/"}, {"n", 3}, {"on", true}, {"off", false}, {"none", nullptr},
                           {"flag_text", "true"}};

TEST(JsonMember, FindsAMemberOfAnObjectOnly) {
  ASSERT_NE(json::member(kArgs, "n"), nullptr);
  EXPECT_EQ(*json::member(kArgs, "n"), 3);
  EXPECT_EQ(json::member(kArgs, "n"), &kArgs.at("n"));
  ASSERT_NE(json::member(kArgs, "none"), nullptr);  // present as null is present
  EXPECT_TRUE(json::member(kArgs, "none")->is_null());
  EXPECT_EQ(json::member(kArgs, "missing"), nullptr);
  for (const json::Value& not_object : {json::Value(), json::Value("n"), json::Value(7), json::Value::array({"n"})})
    EXPECT_EQ(json::member(not_object, "n"), nullptr) << not_object.dump();
}

TEST(JsonMember, TextAndTruthReadOtherTypesAsAbsent) {
  struct Case {
    std::string_view key;
    std::string text;
    bool truth;
  };
  for (const Case& c : {Case{"url", "https://a.test/", false}, Case{"n", "", false}, Case{"on", "", true},
                        Case{"off", "", false}, Case{"none", "", false}, Case{"flag_text", "true", false},
                        Case{"missing", "", false}}) {
    EXPECT_EQ(json::text_member(kArgs, c.key), c.text) << c.key;
    EXPECT_EQ(json::is_true(kArgs, c.key), c.truth) << c.key;
  }
  EXPECT_EQ(json::text_member(json::Value::array({"url"}), "url"), "");
  EXPECT_FALSE(json::is_true(json::Value(true), "on"));
}

}  // namespace
