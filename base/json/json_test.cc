#include "base/json/json.h"
#include "base/short_names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quillory_base::short_names;

namespace sample {

enum class Mode { Off, Auto };
constexpr auto json_shape(json::Tag<Mode>) {
  return json::names("Mode", json::name(Mode::Off, "off"), json::alias(Mode::Auto, "always"),
                     json::name(Mode::Auto, "auto"));
}

struct Inner {
  std::uint32_t a = 0;
  std::vector<std::uint8_t> bytes;
};
constexpr auto json_shape(json::Tag<Inner>) {
  return json::record("Inner", json::req("a", &Inner::a), json::def("bytes", &Inner::bytes));
}

struct Rec {
  std::uint16_t port = 0;
  std::string name;
  bool on = true;
  Mode mode = Mode::Auto;
  std::optional<std::int64_t> hwnd;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::map<std::string, std::string> keys;
  std::vector<Inner> inner;
  bool sentinel = false;
  friend bool operator==(const Rec&, const Rec&) = default;
};
constexpr auto json_shape(json::Tag<Rec>) {
  return json::record("Rec", json::req("port", &Rec::port), json::req("name", &Rec::name).also("title"),
                      json::def("on", &Rec::on), json::def("mode", &Rec::mode),
                      json::def("hwnd", &Rec::hwnd), json::def("size", &Rec::size),
                      json::def("keys", &Rec::keys), json::def("inner", &Rec::inner),
                      json::def("sentinel", &Rec::sentinel).skip_if_default());
}
inline bool operator==(const Inner& x, const Inner& y) { return x.a == y.a && x.bytes == y.bytes; }

struct Ping {};
struct Text {
  std::string text;
};
constexpr auto json_shape(json::Tag<Text>) { return json::value(&Text::text); }
struct End {
  std::uint32_t id = 0;
};
constexpr auto json_shape(json::Tag<End>) { return json::record("End", json::def("id", &End::id)); }
struct Bin {
  std::uint32_t id = 0;
};
constexpr auto json_shape(json::Tag<Bin>) { return json::record("Bin", json::req("id", &Bin::id)); }

struct Msg : std::variant<Ping, Text, Inner, End, Bin> {
  using variant::variant;
};
constexpr auto json_shape(json::Tag<Msg>) {
  return json::variants<Msg>("Msg", json::alt<Ping>("Ping"), json::alt<Text>("Text"),
                             json::alt<Inner>("Inner"), json::alt<End>("End").accept_bare_name(),
                             json::alt<Bin>("Bin").never_json());
}

struct Lease {
  std::string who;
};
constexpr auto json_shape(json::Tag<Lease>) { return json::record("Lease", json::req("who", &Lease::who)); }
struct LeaseReq {
  Lease lease;
};
constexpr auto json_shape(json::Tag<LeaseReq>) { return json::value(&LeaseReq::lease); }
struct Request : std::variant<Ping, Inner, LeaseReq> {
  using variant::variant;
};
constexpr auto json_shape(json::Tag<Request>) {
  return json::variants<Request>("Request", json::alt<Ping>("ping"), json::alt<Inner>("inner"),
                                 json::alt<LeaseReq>("lease"))
      .internal("op");
}

struct Either : std::variant<Inner, Text> {
  using variant::variant;
};
constexpr auto json_shape(json::Tag<Either>) {
  return json::variants<Either>("Either", json::alt<Inner>("Inner"), json::alt<Text>("Text")).untagged();
}

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int16_t i16 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  char32_t ch = U'a';
};
constexpr auto json_shape(json::Tag<Numbers>) {
  return json::record("Numbers", json::def("u8", &Numbers::u8), json::def("u16", &Numbers::u16),
                      json::def("u32", &Numbers::u32), json::def("u64", &Numbers::u64),
                      json::def("i16", &Numbers::i16), json::def("i64", &Numbers::i64),
                      json::def("f32", &Numbers::f32), json::def("f64", &Numbers::f64),
                      json::def("ch", &Numbers::ch));
}

struct Any {
  json::Value v;
};
constexpr auto json_shape(json::Tag<Any>) { return json::record("Any", json::req("v", &Any::v)); }

}  // namespace sample

using namespace sample;

namespace {

std::string err(std::string_view text) {
  auto r = json::read<Rec>(text);
  return r ? "ok" : r.error().message;
}
template <class T>
std::string err_of(std::string_view text) {
  auto r = json::read<T>(text);
  return r ? "ok" : r.error().message;
}

// A text and what reading it gives: "ok" or the error's message.
struct ReadCase {
  const char* text;
  const char* message;
};
// Reads each text as T; a failure names the text.
template <class T>
void expect_read_results(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(err_of<T>(c.text), c.message) << c.text;
}

Rec full() {
  Rec r;
  r.port = 80;
  r.name = "a\"b";
  r.hwnd = -1;
  r.size = {{1280, 720}};
  r.keys = {{"z", "1"}, {"a", "2"}};
  r.inner = {Inner{7, {0, 255}}};
  return r;
}

}  // namespace

TEST(JsonWrite, CompactInDeclarationOrderWithNulls) {
  Rec r;
  r.port = 1;
  r.name = "x";
  EXPECT_EQ(json::write(r),
            R"({"port":1,"name":"x","on":true,"mode":"auto","hwnd":null,"size":null,"keys":{},"inner":[]})");
  r.sentinel = true;
  EXPECT_EQ(json::write(full()),
            R"({"port":80,"name":"a\"b","on":true,"mode":"auto","hwnd":-1,"size":[1280,720],)"
            R"("keys":{"a":"2","z":"1"},"inner":[{"a":7,"bytes":[0,255]}]})");
  EXPECT_NE(json::write(r).find(R"("sentinel":true)"), std::string::npos);
}

TEST(JsonWrite, PrettyIsTwoSpaceIndentWithEmptyContainersInline) {
  Rec r = full();
  r.inner.clear();
  EXPECT_EQ(json::write_pretty(r),
            "{\n"
            "  \"port\": 80,\n"
            "  \"name\": \"a\\\"b\",\n"
            "  \"on\": true,\n"
            "  \"mode\": \"auto\",\n"
            "  \"hwnd\": -1,\n"
            "  \"size\": [\n"
            "    1280,\n"
            "    720\n"
            "  ],\n"
            "  \"keys\": {\n"
            "    \"a\": \"2\",\n"
            "    \"z\": \"1\"\n"
            "  },\n"
            "  \"inner\": []\n"
            "}");
  Rec e;
  EXPECT_NE(json::write_pretty(e).find("\"keys\": {},\n"), std::string::npos);
}

TEST(JsonWrite, StringsAreEscapedAndInvalidUtf8Replaced) {
  EXPECT_EQ(json::write(std::string("q\"b\\n\n\t\x01\x7f/é")), "\"q\\\"b\\\\n\\n\\t\\u0001\x7f/é\"");
  EXPECT_EQ(json::write(std::string("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(json::write(std::string("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(json::write(U'"'), R"("\"")");
  EXPECT_EQ(json::write(U'\U0001F600'), "\"\xF0\x9F\x98\x80\"");
}

TEST(JsonWrite, FloatsShortestWithNonFiniteAsNullOrZero) {
  struct Case {
    double d;
    const char* text;
  };
  for (auto [d, text] : {Case{1.0, "1.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{1e20, "1e+20"},
                         Case{123456789.0, "123456789.0"}, Case{-0.0, "-0.0"}}) {
    EXPECT_EQ(json::write(d), text);
  }
  EXPECT_EQ(json::write(0.1f), "0.1");
  EXPECT_EQ(json::write(std::nan("")), "null");
  EXPECT_EQ(json::write(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json::write(std::nan(""), {.non_finite = json::NonFinite::Zero}), "0.0");
  EXPECT_EQ(json::write(-std::numeric_limits<double>::infinity(), {.non_finite = json::NonFinite::Zero}),
            "0.0");
}

TEST(JsonRead, RoundTripsEveryMember) {
  Rec r = full();
  r.sentinel = true;
  r.mode = Mode::Off;
  EXPECT_EQ(json::read<Rec>(json::write(r)).value(), r);
  EXPECT_EQ(json::read<Rec>(json::write_pretty(r)).value(), r);
}

TEST(JsonRead, DefaultsAliasesAndUnknownMembers) {
  auto r = json::read<Rec>(R"({"title":"n","port":5,"extra":[{"a":[1,{"b":null}]}],"mode":"always"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->mode, Mode::Auto);
  EXPECT_FALSE(r->hwnd);
  EXPECT_FALSE(r->sentinel);
  EXPECT_EQ(json::write(Mode::Auto), R"("auto")");
  EXPECT_EQ(json::read<Mode>(R"({"off":null})").value(), Mode::Off);
}

TEST(JsonRead, RecordErrorsUseTheUsualTexts) {
  expect_read_results<Rec>({
      {R"({"name":"n"})", "missing field `port`"},
      {R"({"port":1})", "missing field `name`"},
      {R"({"port":1,"name":"n","port":2})", "duplicate field `port`"},
      {R"({"port":1,"title":"n","name":"m"})", "duplicate field `name`"},
      {R"({"port":"1","name":"n"})", "invalid type: string \"1\", expected u16"},
      {R"({"port":70000,"name":"n"})", "invalid value: integer `70000`, expected u16"},
      {R"({"port":1,"name":"n","on":null})", "invalid type: null, expected a boolean"},
      {R"({"port":1,"name":"n","mode":"Auto"})",
       "unknown variant `Auto`, expected one of `off`, `always`, `auto`"},
      {R"({"port":1,"name":"n","mode":{"off":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"port":1,"name":"n","size":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"port":1,"name":"n","size":[1,2,3]})", "invalid length 3, expected a tuple of size 2"},
      {R"({"port":1,"name":"n","keys":{"a":"1","a":"2"}})", "duplicate key `a`"},
      {R"({"port":1,"name":"n","inner":[{"a":1,"bytes":[256]}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"port":1,"name":"n","inner":[{"a":1,"bytes":"AAE="}]})",
       "invalid type: string \"AAE=\", expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec"},
      {R"(7)", "invalid type: integer `7`, expected struct Rec"},
      {R"([1])", "invalid length 1, expected struct Rec with 9 elements"},
      {R"([1,"n",true,"auto",null,null,{},[],false,1])", "invalid length 10, expected fewer elements in array"},
      {R"({"port":1,"name":"n"} {})", "trailing characters"},
      {R"({"port":1,"name":"n",})", "trailing comma"},
      {"", "EOF while parsing a value"},
      {R"({"port":1,"name":"n")", "EOF while parsing an object"},
      {R"({"port":01,"name":"n"})", "invalid number"},
  });
}

TEST(JsonRead, ArrayFormInMemberOrder) {
  auto r = json::read<Rec>(R"([9,"n"])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->port, 9);
  EXPECT_TRUE(r->on);
  auto s = json::read<Rec>(R"([9,"n",false,"off",3,[1,2]])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hwnd, 3);
  EXPECT_EQ(s->size, (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
}

TEST(JsonRead, IntegersAreExact) {
  expect_read_results<Numbers>({
      {R"({"u8":255})", "ok"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8"},
      {R"({"u32":30})", "ok"},
      {R"({"u32":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"u32":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"u32":1e400})", "number out of range"},  // a float too large even for a double
      {R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u32":-0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"u64":18446744073709551615})", "ok"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"i16":-32768})", "ok"},
      {R"({"i16":-32769})", "invalid value: integer `-32769`, expected i16"},
      {R"({"i64":-9223372036854775808})", "ok"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"u16":true})", "invalid type: boolean `true`, expected u16"},
      {R"({"f64":1e400})", "number out of range"},
      {R"({"f32":1e39})", "number out of range"},
      {R"({"f64":"1"})", "invalid type: string \"1\", expected f64"},
      {R"({"f64":null})", "invalid type: null, expected f64"},
      {R"({"f64":1.})", "invalid number"},
      {R"({"f64":-})", "invalid number"},
  });
}

TEST(JsonRead, ExtremeIntegersAndFloatsRoundTrip) {
  Numbers n;
  n.u64 = std::numeric_limits<std::uint64_t>::max();
  n.i64 = std::numeric_limits<std::int64_t>::min();
  n.f32 = 0.1f;
  n.f64 = 5e-324;
  n.ch = U'\U0001F600';
  auto back = json::read<Numbers>(json::write(n));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->u64, n.u64);
  EXPECT_EQ(back->i64, n.i64);
  EXPECT_EQ(back->f32, n.f32);
  EXPECT_EQ(back->f64, n.f64);
  EXPECT_EQ(back->ch, n.ch);
  EXPECT_EQ(json::read<Numbers>(R"({"f64":7,"f32":16777217})")->f64, 7.0);
  EXPECT_EQ(json::read<Numbers>(R"({"f64":1e-400})")->f64, 0.0);
}

TEST(JsonRead, StringsAndCharacters) {
  EXPECT_EQ(json::read<std::string>(R"("a\u00e9\ud83d\ude00\n\/")").value(), "a\xC3\xA9\xF0\x9F\x98\x80\n/");
  expect_read_results<std::string>({
      {"\"\\ud83d\"", "lone leading surrogate in hex escape"},
      {"\"\\ude00\"", "lone trailing surrogate in hex escape"},
      {"\"\\x\"", "invalid escape"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\"\xC3\x28\"", "invalid unicode code point"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point"},
      {"\"abc", "EOF while parsing a string"},
  });
  EXPECT_EQ(json::read<char32_t>(R"("\"")").value(), U'"');
  EXPECT_EQ(json::read<char32_t>("\"\xC3\xA9\"").value(), U'\u00e9');
  EXPECT_EQ(err_of<char32_t>(R"("")"), "invalid value: string \"\", expected a character");
  EXPECT_EQ(err_of<char32_t>(R"("ab")"), "invalid value: string \"ab\", expected a character");
}

TEST(JsonRead, OnlyWhiteSpaceAfterTheValue) {
  EXPECT_TRUE(json::read<Msg>(" \t\"Ping\"\r\n "));
  EXPECT_EQ(err_of<Msg>("\"Ping\"x"), "trailing characters");
  EXPECT_EQ(err_of<Msg>("\"Ping\"\"Ping\""), "trailing characters");
  EXPECT_EQ(err_of<Msg>("\"Ping\"\f"), "trailing characters");
}

// A NUL byte is a character like any other, never the end of the text.
TEST(JsonRead, ANulByteIsNotTheEnd) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"port":1,"name":"n"})"s + '\0', "trailing characters"},
      {R"({"port":1,"name":"n"})"s + '\0' + R"({"port":2})", "trailing characters"},
      {R"({"port":1,"name":"n"} )"s + '\0' + " ", "trailing characters"},
      {R"({"port":1,"name":"n")"s + '\0' + "}", "expected `,` or `}`"},
      {R"({"port":1,)"s + '\0' + R"("name":"n"})", "key must be a string"},
      {R"({"port")"s + '\0' + R"(:1,"name":"n"})", "expected `:`"},
      {R"({"port":)"s + '\0' + R"(1,"name":"n"})", "expected value"},
      {R"({"port":1,"name":"n","x":[1)"s + '\0' + "]}", "expected `,` or `]`"},
      {R"({"port":1,"name":"n","x":)"s + '\0' + "}", "expected value"},
      {R"({"port":1,"name":"n)"s + '\0' + R"("})", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\0"s, "expected value"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.text), c.message) << json::write(c.text);
    EXPECT_FALSE(json::parse(c.text)) << json::write(c.text);
  }
  EXPECT_EQ(json::parse("[1]\0[2]"s).error().message, "trailing characters");
  EXPECT_EQ(json::parse("\0"s).error().message, "expected value");
  EXPECT_EQ(err_of<Msg>("\"Ping\"\0"s), "trailing characters");
  EXPECT_EQ(err_of<Request>(R"({"op":"ping"})"s + '\0' + R"({"op":"inner","a":1})"), "trailing characters");
}

TEST(JsonRead, ErrorsCarryLineAndColumn) {
  auto r = json::read<Rec>("{\n  \"port\": 1,\n  \"port\": 2\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_EQ(r.error().to_string(), "duplicate field `port` at line 3 column 10");
  EXPECT_EQ(json::read<Rec>(R"({"port":1})").error().to_string(), "missing field `name` at line 1 column 10");
}

TEST(JsonRead, UnknownMembersSkippedAtAnyDepthWithoutRecursion) {
  const std::size_t depth = 1'000'000;
  std::string text = R"({"port":1,"deep":)";
  text.append(depth, '[');
  text.append(depth, ']');
  text += R"(,"deeper":)";
  for (int i = 0; i < 1000; ++i) text += R"({"k":[)";
  for (int i = 0; i < 1000; ++i) text += "]}";
  text += R"(,"name":"n"})";
  auto r = json::read<Rec>(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(err(R"({"port":1,"name":"n","x":[1,}]})"), "expected value");
  EXPECT_EQ(err(R"({"port":1,"name":"n","x":[[1]})"), "expected `,` or `]`");
}

TEST(JsonRead, NestingLimitForWhatIsRead) {
  const auto nested = [](std::size_t levels) {
    std::string t = R"({"v":)";
    t.append(levels, '[');
    t.append(levels, ']');
    return t + "}";
  };
  EXPECT_TRUE(json::read<Any>(nested(126)));   // 127 levels open with the record
  EXPECT_EQ(err_of<Any>(nested(127)), "recursion limit exceeded");
  EXPECT_TRUE(json::parse(std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(json::parse(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonVariants, ExternalTaggingForms) {
  EXPECT_EQ(json::write(Msg{Ping{}}), R"("Ping")");
  EXPECT_EQ(json::write(Msg{Text{""}}), R"({"Text":""})");
  EXPECT_EQ(json::write(Msg{Inner{1, {2}}}), R"({"Inner":{"a":1,"bytes":[2]}})");
  EXPECT_EQ(json::write(Msg{End{}}), R"({"End":{"id":0}})");
  expect_read_results<Msg>({
      {R"("Ping")", "ok"},
      {R"({"Ping":null})", "ok"},
      {R"({ "Ping" : null })", "ok"},
      {R"({"Ping":{}})", "invalid type: map, expected unit variant"},
      {R"({"Ping":0})", "invalid type: integer `0`, expected unit variant"},
      {R"("Text")", "invalid type: unit variant, expected newtype variant"},
      {R"("Inner")", "invalid type: unit variant, expected struct variant"},
      {R"("ping")", "unknown variant `ping`, expected one of `Ping`, `Text`, `Inner`, `End`"},
      {R"("Bin")", "unknown variant `Bin`, expected one of `Ping`, `Text`, `Inner`, `End`"},
      {R"({"Ping":null,"Text":"a"})", "expected `}` after the variant of enum Msg"},
      {R"({})", "invalid type: map without a variant name, expected enum Msg"},
      {R"(null)", "invalid type: null, expected enum Msg"},
      {R"(["Ping"])", "invalid type: sequence, expected enum Msg"},
      {R"({"Inner":[5]})", "ok"},
      {R"("End")", "ok"},
      {R"("\u0045nd")", "invalid type: unit variant, expected struct variant"},
      {R"({"End":{}})", "ok"},
      {R"({"End":null})", "invalid type: null, expected struct End"},
  });
  EXPECT_EQ(std::get<Inner>(json::read<Msg>(R"({"Inner":[5]})").value()).a, 5u);
}

TEST(JsonVariants, AlternativeWithoutJsonFormCannotBeWritten) {
  EXPECT_EQ(json::try_write(Msg{Bin{1}}).error().message, "the enum variant Msg::Bin cannot be serialized");
  EXPECT_THROW(json::write(Msg{Bin{1}}), std::logic_error);
}

TEST(JsonVariants, InternalTagging) {
  EXPECT_EQ(json::write(Request{Ping{}}), R"({"op":"ping"})");
  EXPECT_EQ(json::write(Request{Inner{3, {}}}), R"({"op":"inner","a":3,"bytes":[]})");
  EXPECT_EQ(json::write(Request{LeaseReq{{"me"}}}), R"({"op":"lease","who":"me"})");
  auto r = json::read<Request>(R"({"who":"you","op":"lease","x":1})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::get<LeaseReq>(*r).lease.who, "you");
  EXPECT_TRUE(json::read<Request>(R"({"op":"ping","extra":[1]})"));
  EXPECT_EQ(err_of<Request>(R"({"a":1})"), "missing field `op`");
  EXPECT_EQ(err_of<Request>(R"({"op":"ping","op":"ping"})"), "duplicate field `op`");
  EXPECT_EQ(err_of<Request>(R"({"op":"pong"})"), "unknown variant `pong`, expected one of `ping`, `inner`, `lease`");
  EXPECT_EQ(err_of<Request>(R"({"op":"inner"})"), "missing field `a`");
  EXPECT_EQ(err_of<Request>(R"("ping")"), "invalid type: string \"ping\", expected internally tagged enum Request");
}

TEST(JsonVariants, UntaggedTriesInOrder) {
  EXPECT_EQ(json::write(Either{Text{"t"}}), R"("t")");
  EXPECT_EQ(json::write(Either{Inner{1, {}}}), R"({"a":1,"bytes":[]})");
  EXPECT_EQ(json::read<Either>(R"("t")")->index(), 1u);
  EXPECT_EQ(json::read<Either>(R"({"a":1})")->index(), 0u);
  EXPECT_EQ(err_of<Either>("5"), "data did not match any variant of untagged enum Either");
}

TEST(JsonValue, StrictParseAndConversions) {
  auto v = json::parse(R"({"b":[1,-2,3.5,"s",true,null],"a":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"a":18446744073709551615,"b":[1,-2,3.5,"s",true,null]})");
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})").error().message, "duplicate key `a`");
  Rec r = full();
  json::Value as_value = json::to_value(r);
  EXPECT_EQ(as_value["size"][0], 1280);
  EXPECT_EQ(json::from_value<Rec>(as_value).value(), r);
  EXPECT_EQ(json::from_value<Rec>(json::Value::array({1, "n"}))->port, 1);
  EXPECT_EQ(json::from_value<Rec>(json::Value{{"port", 30.0}, {"name", "n"}}).error().message,
            "invalid type: floating point `30.0`, expected u16");
  EXPECT_EQ(json::write_pretty(*json::parse(R"({"k":{}})")), "{\n  \"k\": {}\n}");
}

namespace {

// The written spelling skips aliases listed before it; a value without a spelling has none.
TEST(JsonNameOf, GivesTheWrittenSpelling) {
  static_assert(json::name_of(sample::Mode::Off) == "off");
  EXPECT_EQ(json::name_of(sample::Mode::Auto), "auto");
  EXPECT_EQ(json::name_of(static_cast<sample::Mode>(7)), "");
}

}  // namespace

namespace strict_sample {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  sample::Inner inner;  // a nested record without the option still skips unknown members
  friend bool operator==(const Point&, const Point&) = default;
};
constexpr auto json_shape(json::Tag<Point>) {
  return json::record("Point", json::req("x", &Point::x), json::def("y", &Point::y), json::def("inner", &Point::inner))
      .deny_unknown_fields();
}
struct One {
  bool on = false;
};
constexpr auto json_shape(json::Tag<One>) { return json::record("One", json::def("on", &One::on)).deny_unknown_fields(); }
struct Tagged : std::variant<Point> {
  using variant::variant;
};
constexpr auto json_shape(json::Tag<Tagged>) {
  return json::variants<Tagged>("Tagged", json::alt<Point>("point")).internal("op");
}

TEST(JsonStrictRecord, UnknownMembersAreRefusedByName) {
  expect_read_results<Point>({
      {R"({"x":1})", "ok"},
      {R"({"x":1,"y":2,"inner":{"a":1,"extra":[1,{"b":2}]}})", "ok"},
      {R"([1,2])", "ok"},
      {R"({"x":1,"z":0})", "unknown field `z`, expected one of `x`, `y`, `inner`"},
      {R"({"X":1})", "unknown field `X`, expected one of `x`, `y`, `inner`"},
      {R"({"x":1,"x":2})", "duplicate field `x`"},
      {R"({"y":2})", "missing field `x`"},
  });
  EXPECT_EQ(err_of<One>(R"({"off":true})"), "unknown field `off`, expected `on`");
  auto e = json::read<Point>("{\"x\":1,\n \"zz\":1}");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().line, 2u);
}

TEST(JsonStrictRecord, TheTagOfAnInternallyTaggedUnionIsNoUnknownMember) {
  auto t = json::read<Tagged>(R"({"op":"point","x":3})");
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(std::get<Point>(*t).x, 3);
  EXPECT_EQ(err_of<Tagged>(R"({"op":"point","x":3,"w":1})"), "unknown field `w`, expected one of `x`, `y`, `inner`");
}

}  // namespace strict_sample
