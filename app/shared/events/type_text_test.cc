#include "app/shared/events/type_text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/events/events.h"
#include "app/shared/events/table.h"

namespace quillory::events {
namespace {

struct Inner {
  std::optional<std::uint8_t> level;
  std::string tag;
  bool flag = false;
};
constexpr auto json_shape(json::Tag<Inner>) {
  return json::record("Inner", json::def("level", &Inner::level), json::req("tag", &Inner::tag),
                      json::def("flag", &Inner::flag).skip_if_default());
}

struct Wrapped {
  std::int64_t n = 0;
};
constexpr auto json_shape(json::Tag<Wrapped>) { return json::value(&Wrapped::n); }

struct TypeCase {
  std::string text;
  std::string expected;
};

TEST(TypeText, SpellsEachKindOfType) {
  const TypeCase cases[] = {
      {type_text<bool>(), "bool"},
      {type_text<std::uint8_t>(), "u8"},
      {type_text<std::uint64_t>(), "u64"},
      {type_text<std::int32_t>(), "i32"},
      {type_text<double>(), "number"},
      {type_text<std::string>(), "string"},
      {type_text<json::Value>(), "json"},
      {type_text<std::monostate>(), "null"},
      {type_text<std::optional<std::string>>(), "string|null"},
      {type_text<std::vector<std::uint64_t>>(), "u64[]"},
      {type_text<std::vector<std::optional<bool>>>(), "(bool|null)[]"},
      {type_text<std::map<std::string, std::string>>(), "{[string]:string}"},
      {type_text<std::pair<std::string, bool>>(), "[string,bool]"},
      {type_text<std::tuple<std::uint64_t, std::string, std::uint32_t>>(), "[u64,string,u32]"},
      {type_text<Grant>(), "string"},
      {type_text<Wrapped>(), "i64"},
      // Members in declared order; a member the writer may leave out carries `?`.
      {type_text<Inner>(), "{level:u8|null,tag:string,flag?:bool}"},
      // A union inside a record does not make the array element a union.
      {type_text<std::vector<Inner>>(), "{level:u8|null,tag:string,flag?:bool}[]"},
      {type_text<AuthPrompt>(), "{req:u64,peer:string}"},
  };
  for (const TypeCase& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(EventTable, FindsEventsByExactNameWithTheirPayloadAndTarget) {
  const EventSpec* decoder = find_event("play-decoder");
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->payload_text(), "[u64,string,string]");
  EXPECT_EQ(decoder->target, Target::All);
  const EventSpec* ink = find_event("annot-ink");
  ASSERT_NE(ink, nullptr);
  EXPECT_EQ(ink->payload_text(), "OverlayPayload");
  EXPECT_EQ(ink->target, Target::OneWindow);
  EXPECT_EQ(find_event("session")->payload_text(), "{kind:string,peer:string,sid:u64,detail:string}");
  for (const char* miss : {"Play-decoder", "play-decoder ", "play", ""}) EXPECT_EQ(find_event(miss), nullptr) << miss;
  EXPECT_EQ(event_table().size(), kEventCount);
}

// A host without the viewer's picture sends the avatar event with a null
// data URL; the declared payload says so, and the record writes it.
TEST(EventTable, PeerAvatarsDataUrlMayBeNull) {
  EXPECT_EQ(find_event("peer-avatar")->payload_text(), "{peer:string,dataUrl:string|null}");
  EXPECT_EQ(json::write(AvatarPayload{.peer = "7", .data_url = std::nullopt}),
            R"({"peer":"7","dataUrl":null})");
  EXPECT_EQ(json::write(AvatarPayload{.peer = "7", .data_url = "data:x"}),
            R"({"peer":"7","dataUrl":"data:x"})");
}

}  // namespace
}  // namespace quillory::events
