#pragma once

// The JSON type that a C++ type is written as, in the short notation the
// command and event tables are compared in (see app/ipc_table.cc),
// derived from the same shape declarations that write the value:
//
//   type_text<std::uint64_t>()                          // "u64"
//   type_text<std::optional<std::string>>()             // "string|null"
//   type_text<std::vector<events::LanDevice>>()         // "{id:string,has_id:bool,…}[]"
//   type_text<std::tuple<std::uint64_t, bool>>()        // "[u64,bool]"
//   type_text<events::Grant>()                          // "string" (an enum's spellings are text)
//
// Notation: bool, number (any float), u8…u64 and i8…i64, string, json (any
// value), null; `T|null`; `T[]` (a union element in parentheses); `[A,B]` for a
// tuple; `{a:T,b?:U}` for a record, members in written order, `?` where the
// writer may leave the member out; `{[string]:T}` for a map.
//
// Thread: pure; any thread.

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::events {

template <class T>
std::string type_text();

// `item` as the element type of an array: "u8[]", "(string|null)[]".
inline std::string array_of(std::string item) {
  int depth = 0;
  bool top_union = false;
  for (char c : item) {
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') --depth;
    if (c == '|' && depth == 0) top_union = true;
  }
  return top_union ? "(" + item + ")[]" : item + "[]";
}

namespace type_text_internal {

namespace ji = quillory_base::json::internal;

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};

template <class... A>
std::string items(std::tuple<A...>*) {
  std::string out = "[";
  ((out += type_text<A>(), out += ','), ...);
  if (out.size() > 1) out.pop_back();
  return out + "]";
}

template <class F>
std::string member(const F& f) {
  using M = typename F::Member;
  const bool may_be_left_out = f.skip_default || f.skip != nullptr;
  return std::string(f.name) + (may_be_left_out ? "?:" : ":") + type_text<M>();
}

template <class T, class... F>
std::string shape(const json::Record<T, F...>& r) {
  std::string out = "{";
  std::apply([&](const auto&... f) { ((out += member(f), out += ','), ...); }, r.fields);
  if (out.size() > 1) out.pop_back();
  return out + "}";
}
template <class T, class M>
std::string shape(const json::Newtype<T, M>&) {
  return type_text<M>();
}
template <class E, std::size_t N>
std::string shape(const json::Names<E, N>&) {
  return "string";
}
template <class T>
std::string shape(const json::Unit<T>&) {
  return "null";
}
// Tagged unions have several forms; the tables only say "some JSON value".
template <class V, class... A>
std::string shape(const json::Variants<V, A...>&) {
  return "json";
}

}  // namespace type_text_internal

template <class T>
std::string type_text() {
  namespace ji = type_text_internal::ji;
  using quillory_base::json::Tag;
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (ji::Integer<T>) {
    return std::string(ji::int_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, quillory_base::json::Value>) {
    return "json";
  } else if constexpr (ji::IsOptional<T>::value) {
    return type_text<typename T::value_type>() + "|null";
  } else if constexpr (ji::IsVector<T>::value) {
    return array_of(type_text<typename T::value_type>());
  } else if constexpr (ji::IsMap<T>::value) {
    return "{[string]:" + type_text<typename T::mapped_type>() + "}";
  } else if constexpr (ji::IsPair<T>::value) {
    return "[" + type_text<typename T::first_type>() + "," + type_text<typename T::second_type>() + "]";
  } else if constexpr (type_text_internal::IsTuple<T>::value) {
    return type_text_internal::items(static_cast<T*>(nullptr));
  } else if constexpr (std::is_same_v<T, std::monostate>) {
    return "null";
  } else {
    static_assert(ji::Shaped<T>, "type_text: a type without a JSON shape");
    return type_text_internal::shape(json_shape(Tag<T>{}));
  }
}

}  // namespace quillory::events
