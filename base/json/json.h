// The JSON codec of every JSON form in the system: settings and state files,
// service messages, IPC arguments, results and events, HTTP bodies.
//
// Dynamic values are `json::Value` (nlohmann::json; its objects keep their keys
// sorted, which is the order free-form objects are written in). Typed records
// and enums declare their JSON shape once, beside the type, in a constexpr
// function `json_shape(json::Tag<T>)` found by argument-dependent lookup. From
// that one declaration come compact and pretty writers (members in declaration
// order) and a strict reader from text or from a `json::Value`.
//
//   namespace json = quillory_base::json;
//
//   enum class Quality { Latency, Balanced, Best };
//   constexpr auto json_shape(json::Tag<Quality>) {
//     return json::names("Quality",
//                        json::name(Quality::Latency, "latency"),
//                        json::name(Quality::Balanced, "balanced"),
//                        json::alias(Quality::Best, "max"),   // read, never written
//                        json::name(Quality::Best, "best"));
//   }
//
//   struct Entry {
//     std::string name;
//     std::uint64_t size = 0;
//     Quality quality = Quality::Balanced;      // the default of an absent member
//     std::optional<std::int64_t> window;       // written as null when empty
//     bool sentinel = false;
//   };
//   constexpr auto json_shape(json::Tag<Entry>) {
//     return json::record("Entry",
//                         json::req("name", &Entry::name),
//                         json::req("size", &Entry::size),
//                         json::def("quality", &Entry::quality),
//                         json::def("window", &Entry::window),
//                         json::def("sentinel", &Entry::sentinel).skip_if_default());
//   }
//
//   json::write(Entry{"a", 3})        // {"name":"a","size":3,"quality":"balanced","window":null}
//   json::write_pretty(Entry{"a", 3}) // {\n  "name": "a",\n  "size": 3,\n  ...\n}
//   auto e = json::read<Entry>(R"({"size":3})");
//   e.error().to_string()             // "missing field `name` at line 1 column 10"
//
// Tagged unions are a struct deriving from std::variant whose alternatives each
// have a shape (`json::record`, `json::value` for one-value alternatives, or
// none at all for an empty struct, which is a unit alternative):
//
//   struct Ping {};
//   struct Auth { std::string text; };
//   constexpr auto json_shape(json::Tag<Auth>) { return json::value(&Auth::text); }
//   struct Msg : std::variant<Ping, Auth> { using variant::variant; };
//   constexpr auto json_shape(json::Tag<Msg>) {
//     return json::variants<Msg>("Msg", json::alt<Ping>("Ping"), json::alt<Auth>("Auth"));
//   }
//   json::write(Msg{Ping{}})          // "Ping"       (external tagging, the default)
//   json::write(Msg{Auth{"pw"}})      // {"Auth":"pw"}
//   .internal("op")                   // {"op":"Ping"}, record fields beside "op"
//   .untagged()                       // the first alternative that reads wins
//
// Reading rules (all types): exactly one value, only white space after it;
// unknown members are skipped at any depth without recursion (a record
// declared with .deny_unknown_fields() refuses them instead); a repeated member
// is refused; required members are enforced, defaulted ones keep the value of
// the default-constructed record; integers are exact (30.0, 1e3, -1 for an
// unsigned member and out-of-range values are refused); floats take any number;
// a record may also be an array of its members in declaration order (trailing
// defaulted members may be left out); a unit variant is its bare name or
// {"Name":null}; std::vector<std::uint8_t> (byte strings) is an array of 0–255;
// std::optional reads null as empty; nesting deeper than 127 open levels is
// refused. Errors carry the usual texts ("missing field `x`", "duplicate field
// `x`", "unknown variant `x`, expected one of `a`, `b`, `c`", "invalid type:
// string \"x\", expected u32", "trailing characters") and a line and column.
//
// Supported member types: bool, the integer types (not char), float, double,
// char32_t (a string of exactly one Unicode scalar value), std::string,
// std::vector<T>, std::optional<T>, std::pair<A, B> (a two-element array),
// std::map<std::string, T> (an object; a repeated key is refused), json::Value,
// and every type with a shape.
//
// Strings are written with the standard escapes; bytes of a std::string that
// are not UTF-8 are written as U+FFFD, so the output is always valid JSON.
// Everything here is pure and keeps no state: any thread may call it.
// The std::expected forms need a standard library with <expected>; read_into
// and write work without it (clang before 16 cannot compile it with libstdc++).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

namespace quillory_base::json {

// A dynamic JSON value; objects hold their keys sorted.
using Value = nlohmann::json;

// A reading error (or, from try_write, a value that has no JSON form).
struct Error {
  std::string message;    // "missing field `relay`"
  std::size_t line = 0;   // 1-based; 0 when the error has no position
  std::size_t column = 0; // 1-based column of the byte where reading stopped
  // The message followed by " at line L column C" when there is a position.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

enum class NonFinite : std::uint8_t {
  Null,  // NaN and infinities are written as null (the default)
  Zero,  // ... as 0.0, so that a reader that wants a number still reads the message
};

struct WriteOptions {
  bool pretty = false;  // two-space indent, "key": value, one member per line
  NonFinite non_finite = NonFinite::Null;
};

// Levels of arrays, objects and enum objects that may be open while reading.
// Opening the 128th level is refused; skipped values are not limited.
inline constexpr std::size_t kMaxDepth = 128;

// Compact text of `value` (members in declaration order, no white space).
// A value that has no JSON form (an alternative declared with never_json())
// is a bug and throws std::logic_error; use try_write where that can happen.
template <class T>
std::string write(const T& value, WriteOptions options = {});
// Pretty text: the form of files (two-space indent, no newline at the end).
template <class T>
std::string write_pretty(const T& value);
// Appends the text of `value` to `out`.
template <class T>
void append(std::string& out, const T& value, WriteOptions options = {});

// Reads one T from `text` into `out` (start from a default-constructed T).
// Returns false on a reading error and then stores it in *error if given;
// `out` may be partly filled then.
template <class T>
bool read_into(std::string_view text, T& out, Error* error = nullptr);

#if defined(__cpp_lib_expected)
// Like write, but reports a value without a JSON form as an error.
template <class T>
std::expected<std::string, Error> try_write(const T& value, WriteOptions options = {});

// Reads one T from `text` by the reading rules above.
template <class T>
std::expected<T, Error> read(std::string_view text);
// Reads one T from a parsed value, by the same rules as from its text.
template <class T>
std::expected<T, Error> from_value(const Value& value);
// The value of `value` as a dynamic JSON value.
template <class T>
Value to_value(const T& value);

// Strict parse of any JSON text into a dynamic value (a repeated key is
// refused, nesting limit kMaxDepth, only white space after the value).
template <class V = Value>
std::expected<V, Error> parse(std::string_view text);
#endif

// ---- Shape declarations ---------------------------------------------------

template <class T>
struct Tag {};

enum class Presence : std::uint8_t {
  Required,   // absent: "missing field `name`"
  Defaulted,  // absent: the member keeps its default-constructed value
};

// One member of a record.
template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view name;
  M T::*ptr;
  Presence presence = Presence::Required;
  std::string_view alias{};          // a second name accepted on input
  bool skip_default = false;         // not written when equal to the default
  bool (*skip)(const M&) = nullptr;  // not written when this returns true

  // Also accepts `other` as the member's name on input (never written).
  constexpr Field also(std::string_view other) const {
    Field f = *this;
    f.alias = other;
    return f;
  }
  // Leaves the member out when it equals the member of a default-constructed T.
  constexpr Field skip_if_default() const {
    Field f = *this;
    f.skip_default = true;
    return f;
  }
  // Leaves the member out when `pred` says so.
  constexpr Field skip_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip = pred;
    return f;
  }
};

// A member that must be present on input.
template <class T, class M>
constexpr Field<T, M> req(std::string_view name, M T::*ptr) {
  return {name, ptr, Presence::Required};
}
// A member that may be absent on input and then keeps its default.
template <class T, class M>
constexpr Field<T, M> def(std::string_view name, M T::*ptr) {
  return {name, ptr, Presence::Defaulted};
}

template <class T, class... F>
struct Record {
  std::string_view type_name;
  std::tuple<F...> fields;
  bool deny_unknown = false;  // an unknown member is an error instead of skipped

  // Refuses a member that is not declared ("unknown field `x`, expected one
  // of `a`, `b`"), for inputs whose misspelt keys must not go unnoticed.
  // Only this record's own members; nested records keep their own rule.
  constexpr Record deny_unknown_fields() const {
    Record r = *this;
    r.deny_unknown = true;
    return r;
  }
};
// A record written as an object of its fields in this order.
template <class T, class... M>
constexpr Record<T, Field<T, M>...> record(std::string_view type_name, Field<T, M>... fields) {
  static_assert(sizeof...(M) <= 64, "a record has at most 64 members");
  return {type_name, {fields...}};
}

// A type written as its one member (a one-value alternative, a wrapper).
template <class T, class M>
struct Newtype {
  M T::*ptr;
};
template <class T, class M>
constexpr Newtype<T, M> value(M T::*ptr) {
  return {ptr};
}

// A type without content (a unit alternative). An empty struct without a
// shape is a unit as well.
template <class T>
struct Unit {};
template <class T>
constexpr Unit<T> unit() {
  return {};
}

// Spellings of a C++ enum.
template <class E>
struct Spelling {
  E value;
  std::string_view name;
  bool alias = false;  // read, never written
};
template <class E>
constexpr Spelling<E> name(E value, std::string_view n) {
  return {value, n, false};
}
template <class E>
constexpr Spelling<E> alias(E value, std::string_view n) {
  return {value, n, true};
}
template <class E, std::size_t N>
struct Names {
  std::string_view type_name;
  Spelling<E> spellings[N];
};
// The spellings in the order that error texts list them.
template <class E, class... S>
constexpr Names<E, 1 + sizeof...(S)> names(std::string_view type_name, Spelling<E> first,
                                           S... rest) {
  return {type_name, {first, rest...}};
}

// The written spelling of an enum value with a json_shape of names, as in
// log lines: name_of(LossRecovery::ShortGop) == "short_gop". Empty for a
// value without one.
template <class E>
  requires std::is_enum_v<E>
constexpr std::string_view name_of(E value) {
  for (const auto& s : json_shape(Tag<E>{}).spellings) {
    if (s.value == value && !s.alias) return s.name;
  }
  return {};
}

enum class Tagging : std::uint8_t { External, Internal, Untagged };

// One alternative of a tagged union.
template <class A>
struct Alt {
  std::string_view name;
  bool json = true;         // false: exists in memory only; writing it is an error
  bool bare_record = false; // its bare name, written without escapes, reads as A{}

  // An alternative that never travels as JSON: it is never read, and writing
  // it fails with "the enum variant <Type>::<Name> cannot be serialized".
  constexpr Alt never_json() const {
    Alt a = *this;
    a.json = false;
    return a;
  }
  // A record alternative whose bare name (exactly the quoted name, no escape
  // sequence) is also read, as the default-constructed record.
  constexpr Alt accept_bare_name() const {
    Alt a = *this;
    a.bare_record = true;
    return a;
  }
};
template <class A>
constexpr Alt<A> alt(std::string_view name) {
  return {name};
}

template <class V, class... A>
struct Variants {
  std::string_view type_name;
  std::tuple<Alt<A>...> alts;
  Tagging tagging = Tagging::External;
  std::string_view tag_key{};

  // {"<key>":"Name", ...the alternative's record fields...}
  constexpr Variants internal(std::string_view key) const {
    Variants v = *this;
    v.tagging = Tagging::Internal;
    v.tag_key = key;
    return v;
  }
  // The content alone; reading tries the alternatives in order.
  constexpr Variants untagged() const {
    Variants v = *this;
    v.tagging = Tagging::Untagged;
    return v;
  }
};
// V derives from std::variant<A...>; the alternatives are listed in its order.
template <class V, class... A>
constexpr Variants<V, A...> variants(std::string_view type_name, Alt<A>... alts) {
  return {type_name, {alts...}};
}

}  // namespace quillory_base::json

#include "base/json/internal/codec.h"
