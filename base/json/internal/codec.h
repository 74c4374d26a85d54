// Typed writing and reading driven by the shape declarations of json.h.
#pragma once

#include <array>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/internal/reader.h"
#include "base/json/internal/writer.h"

namespace quillory_base::json::internal {

template <class T>
inline constexpr auto shape_of = json_shape(Tag<T>{});

template <class T>
concept Shaped = requires { json_shape(Tag<T>{}); };

template <class T>
struct IsRecord : std::false_type {};
template <class T, class... F>
struct IsRecord<Record<T, F...>> : std::true_type {};
template <class T>
struct IsNewtype : std::false_type {};
template <class T, class M>
struct IsNewtype<Newtype<T, M>> : std::true_type {};
template <class T>
struct IsUnit : std::false_type {};
template <class T>
struct IsUnit<Unit<T>> : std::true_type {};
template <class T>
struct IsNames : std::false_type {};
template <class E, std::size_t N>
struct IsNames<Names<E, N>> : std::true_type {};
template <class T>
struct IsVariants : std::false_type {};
template <class V, class... A>
struct IsVariants<Variants<V, A...>> : std::true_type {};

template <class T>
concept RecordType = Shaped<T> && IsRecord<std::remove_cvref_t<decltype(json_shape(Tag<T>{}))>>::value;
template <class T>
concept NewtypeType = Shaped<T> && IsNewtype<std::remove_cvref_t<decltype(json_shape(Tag<T>{}))>>::value;
template <class T>
concept UnitType = (Shaped<T> && IsUnit<std::remove_cvref_t<decltype(json_shape(Tag<T>{}))>>::value) ||
                   (!Shaped<T> && std::is_class_v<T> && std::is_empty_v<T>);
template <class T>
concept NamesType = Shaped<T> && IsNames<std::remove_cvref_t<decltype(json_shape(Tag<T>{}))>>::value;
template <class T>
concept VariantsType = Shaped<T> && IsVariants<std::remove_cvref_t<decltype(json_shape(Tag<T>{}))>>::value;

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class U, class C, class A>
struct IsMap<std::map<std::string, U, C, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// ---- Writing --------------------------------------------------------------

template <class T>
void write_value(Writer& w, const T& v);
template <class T>
bool read_value(Reader& r, T& v);

void write_dynamic(Writer& w, const Value& v);
bool read_dynamic(Reader& r, Value& v);
bool read_char(Reader& r, char32_t& out);

template <class T, class F>
bool field_skipped(const F& f, const T& v) {
  const auto& m = v.*(f.ptr);
  if (f.skip != nullptr && f.skip(m)) return true;
  if (f.skip_default) {
    static const T defaults{};
    if (m == defaults.*(f.ptr)) return true;
  }
  return false;
}

// Writes the members of a record into an object that is already open.
template <class T, class... F>
void write_fields(Writer& w, const Record<T, F...>& shape, const T& v) {
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (field_skipped(f, v)) return;
              w.key(f.name);
              write_value(w, v.*(f.ptr));
            }(),
            ...);
      },
      shape.fields);
}

template <class T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_fields(w, shape_of<T>, v);
  w.end_object();
}

template <class A>
void write_content(Writer& w, const A& a) {
  if constexpr (UnitType<A>) {
    w.null();
  } else if constexpr (NewtypeType<A>) {
    write_value(w, a.*(shape_of<A>.ptr));
  } else {
    write_record(w, a);
  }
}

// For internal tagging: the content's members beside the tag.
template <class A>
void write_inline_members(Writer& w, const A& a, std::string_view type_name) {
  if constexpr (UnitType<A>) {
    (void)a;
  } else if constexpr (NewtypeType<A>) {
    using M = std::remove_cvref_t<decltype(a.*(shape_of<A>.ptr))>;
    if constexpr (RecordType<M>) {
      write_fields(w, shape_of<M>, a.*(shape_of<A>.ptr));
    } else {
      w.fail(std::string("cannot serialize tagged newtype variant ") + std::string(type_name) +
             " containing a non-record value");
    }
  } else {
    write_fields(w, shape_of<A>, a);
  }
}

template <std::size_t I, class V, class... A>
void write_alt(Writer& w, const Variants<V, A...>& shape, const V& v) {
  using Ai = std::tuple_element_t<I, std::tuple<A...>>;
  const auto& alt = std::get<I>(shape.alts);
  const auto& a = *std::get_if<I>(static_cast<const typename std::variant<A...>*>(&v));
  if (!alt.json) {
    w.fail("the enum variant " + std::string(shape.type_name) + "::" + std::string(alt.name) +
           " cannot be serialized");
    w.null();
    return;
  }
  switch (shape.tagging) {
    case Tagging::External:
      if constexpr (UnitType<Ai>) {
        w.string(alt.name);
      } else {
        w.begin_object();
        w.key(alt.name);
        write_content(w, a);
        w.end_object();
      }
      break;
    case Tagging::Internal:
      w.begin_object();
      w.key(shape.tag_key);
      w.string(alt.name);
      write_inline_members(w, a, shape.type_name);
      w.end_object();
      break;
    case Tagging::Untagged:
      write_content(w, a);
      break;
  }
}

template <class V, class... A, std::size_t... I>
void write_variants(Writer& w, const Variants<V, A...>& shape, const V& v, std::index_sequence<I...>) {
  using Fn = void (*)(Writer&, const Variants<V, A...>&, const V&);
  static constexpr Fn kTable[] = {&write_alt<I, V, A...>...};
  const std::size_t index = v.index();
  if (index < sizeof...(I)) kTable[index](w, shape, v);
}

template <class E, std::size_t N>
void write_names(Writer& w, const Names<E, N>& shape, E v) {
  for (const auto& s : shape.spellings) {
    if (s.value == v && !s.alias) {
      w.string(s.name);
      return;
    }
  }
  w.fail("the value of enum " + std::string(shape.type_name) + " has no spelling");
  w.null();
}

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::same_as<T, char32_t>) {
    w.character(v);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.integer(static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    w.number(v);
  } else if constexpr (std::same_as<T, std::string>) {
    w.string(v);
  } else if constexpr (std::same_as<T, Value>) {
    write_dynamic(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_value(w, e);
    }
    w.end_array();
  } else if constexpr (IsPair<T>::value) {
    w.begin_array();
    w.element();
    write_value(w, v.first);
    w.element();
    write_value(w, v.second);
    w.end_array();
  } else if constexpr (IsMap<T>::value) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      write_value(w, e);
    }
    w.end_object();
  } else if constexpr (NamesType<T>) {
    write_names(w, shape_of<T>, v);
  } else if constexpr (VariantsType<T>) {
    constexpr auto& shape = shape_of<T>;
    write_variants(w, shape, v,
                   std::make_index_sequence<std::tuple_size_v<decltype(shape.alts)>>{});
  } else if constexpr (RecordType<T>) {
    write_record(w, v);
  } else if constexpr (NewtypeType<T>) {
    write_value(w, v.*(shape_of<T>.ptr));
  } else if constexpr (UnitType<T>) {
    w.null();
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON shape: declare json_shape(json::Tag<T>)");
  }
}

// ---- Reading --------------------------------------------------------------

template <class T>
bool read_integer(Reader& r, T& out) {
  if (r.peek() != '-' && (r.peek() < '0' || r.peek() > '9')) return r.invalid_type(int_name<T>());
  Number n;
  if (!r.number(n)) return false;
  if (n.kind == Number::Unsigned) {
    if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n.u);
      return true;
    }
  } else if (n.kind == Number::Negative) {
    if constexpr (std::is_signed_v<T>) {
      if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(n.i);
        return true;
      }
    }
  } else {
    double d = 0;
    if (!number_to_double(n.text, d)) return r.fail("number out of range");
    return r.fail("invalid type: floating point `" + float_text(d) + "`, expected " + std::string(int_name<T>()));
  }
  return r.invalid_value_int(n, int_name<T>());
}

bool read_float(Reader& r, double& out);
bool read_float(Reader& r, float& out);

template <std::size_t I, class T, class... F>
bool read_field(Reader& r, const Record<T, F...>& shape, T& out) {
  return read_value(r, out.*(std::get<I>(shape.fields).ptr));
}

template <class T, class... F, std::size_t... I>
bool read_field_at(Reader& r, const Record<T, F...>& shape, std::size_t index, T& out,
                   std::index_sequence<I...>) {
  using Fn = bool (*)(Reader&, const Record<T, F...>&, T&);
  static constexpr Fn kTable[] = {&read_field<I, T, F...>...};
  return kTable[index](r, shape, out);
}

template <class T, class... F>
int find_field(const Record<T, F...>& shape, std::string_view key) {
  int found = -1;
  int i = 0;
  std::apply(
      [&](const auto&... f) {
        ((found < 0 && (f.name == key || (!f.alias.empty() && f.alias == key)) ? (found = i) : 0,
          ++i),
         ...);
      },
      shape.fields);
  return found;
}

template <class T, class... F>
constexpr std::uint64_t required_mask(const Record<T, F...>& shape) {
  std::uint64_t mask = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((mask |= (f.presence == Presence::Required ? (std::uint64_t{1} << i) : 0), ++i), ...);
      },
      shape.fields);
  return mask;
}

template <class T, class... F>
std::string_view field_name(const Record<T, F...>& shape, std::size_t index) {
  std::string_view name;
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((i++ == index ? (name = f.name, 0) : 0), ...); }, shape.fields);
  return name;
}

template <class T, class... F>
std::string unknown_field(const Record<T, F...>& shape, std::string_view key) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if constexpr (sizeof...(F) == 0) {
    return out + "there are no fields";
  } else {
    const auto names = std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(F)>{f.name...}; },
                                  shape.fields);
    return out + expected_one_of(names.data(), names.size());
  }
}

template <class T, class... F>
bool read_record_object(Reader& r, const Record<T, F...>& shape, T& out,
                        std::string_view skip_key = {}) {
  constexpr std::size_t n = sizeof...(F);
  if (!r.enter()) return false;
  r.expect('{');
  std::uint64_t seen = 0;
  const bool ok = read_items(r, '}', [&] {
    std::string_view key;
    if (!r.key(key)) return false;
    int index = find_field(shape, key);
    const bool tag = !skip_key.empty() && key == skip_key;
    if (index < 0 && shape.deny_unknown && !tag) return r.fail(unknown_field(shape, key));
    if (index < 0 || tag) return r.skip_value();
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) {
      return r.fail("duplicate field `" + std::string(field_name(shape, index)) + "`");
    }
    seen |= bit;
    return read_field_at(r, shape, static_cast<std::size_t>(index), out, std::make_index_sequence<n>{});
  });
  if (!ok) return false;
  const std::uint64_t missing = required_mask(shape) & ~seen;
  if (missing != 0) {
    return r.fail("missing field `" + std::string(field_name(shape, std::countr_zero(missing))) + "`");
  }
  r.leave();
  return true;
}

template <class T, class... F>
bool read_record_array(Reader& r, const Record<T, F...>& shape, T& out) {
  constexpr std::size_t n = sizeof...(F);
  if (!r.enter()) return false;
  r.expect('[');
  std::size_t count = 0;
  const bool ok = read_items(r, ']', [&] {
    if (count == n) {
      return r.fail("invalid length " + std::to_string(n + 1) + ", expected fewer elements in array");
    }
    if (!read_field_at(r, shape, count, out, std::make_index_sequence<n>{})) return false;
    ++count;
    return true;
  });
  if (!ok) return false;
  const std::uint64_t rest = count >= 64 ? 0 : ~((std::uint64_t{1} << count) - 1);
  if ((required_mask(shape) & rest) != 0) {
    return r.fail("invalid length " + std::to_string(count) + ", expected struct " +
                  std::string(shape.type_name) + " with " + std::to_string(n) + " elements");
  }
  r.leave();
  return true;
}

template <class T>
bool read_record(Reader& r, T& out) {
  constexpr auto& shape = shape_of<T>;
  switch (r.peek()) {
    case '{': return read_record_object(r, shape, out);
    case '[': return read_record_array(r, shape, out);
    default: return r.invalid_type("struct " + std::string(shape.type_name));
  }
}

template <class A>
bool read_content(Reader& r, A& a) {
  if constexpr (UnitType<A>) {
    if (r.peek() == 'n') return r.null();
    return r.invalid_type("unit variant");
  } else if constexpr (NewtypeType<A>) {
    return read_value(r, a.*(shape_of<A>.ptr));
  } else {
    return read_record(r, a);
  }
}

template <class V, class... A>
int find_alt(const Variants<V, A...>& shape, std::string_view name) {
  int found = -1;
  int i = 0;
  std::apply([&](const auto&... a) { (((found < 0 && a.json && a.name == name) ? found = i : 0, ++i), ...); },
             shape.alts);
  return found;
}

template <class V, class... A>
std::string unknown_variant(const Variants<V, A...>& shape, std::string_view name) {
  std::vector<std::string_view> names;
  std::apply([&](const auto&... a) { ((a.json ? names.push_back(a.name) : void()), ...); }, shape.alts);
  return "unknown variant `" + std::string(name) + "`, " + expected_one_of(names.data(), names.size());
}

template <std::size_t I, class V>
bool read_alt(Reader& r, V& out) {
  return read_content(r, out.template emplace<I>());
}

template <class V, class... A, std::size_t... I>
bool read_alt_at(Reader& r, const Variants<V, A...>&, std::size_t index, V& out,
                 std::index_sequence<I...>) {
  using Fn = bool (*)(Reader&, V&);
  static constexpr Fn kTable[] = {&read_alt<I, V>...};
  return kTable[index](r, out);
}

template <class V, class... A, std::size_t... I>
bool bare_alt_at(Reader& r, const Variants<V, A...>& shape, std::size_t index, bool escaped, V& out,
                 std::index_sequence<I...>) {
  bool ok = false;
  (
      [&] {
        if (index != I) return;
        using Ai = std::tuple_element_t<I, std::tuple<A...>>;
        if constexpr (UnitType<Ai>) {
          out.template emplace<I>();
          ok = true;
        } else {
          if (std::get<I>(shape.alts).bare_record && !escaped) {
            out.template emplace<I>();
            ok = true;
          } else if constexpr (NewtypeType<Ai>) {
            ok = r.fail("invalid type: unit variant, expected newtype variant");
          } else {
            ok = r.fail("invalid type: unit variant, expected struct variant");
          }
        }
      }(),
      ...);
  return ok;
}

template <class V, class... A>
bool read_external(Reader& r, const Variants<V, A...>& shape, V& out) {
  constexpr auto seq = std::make_index_sequence<sizeof...(A)>{};
  const char c = r.peek();
  if (c == '"') {
    std::string_view name;
    bool escaped = false;
    if (!r.string_view(name, &escaped)) return false;
    int index = find_alt(shape, name);
    if (index < 0) return r.fail(unknown_variant(shape, name));
    return bare_alt_at(r, shape, static_cast<std::size_t>(index), escaped, out, seq);
  }
  if (c != '{') return r.invalid_type("enum " + std::string(shape.type_name));
  if (!r.enter()) return false;
  r.expect('{');
  std::string_view name;
  if (r.peek() == '}') return r.fail("invalid type: map without a variant name, expected enum " + std::string(shape.type_name));
  if (!r.key(name)) return false;
  int index = find_alt(shape, name);
  if (index < 0) return r.fail(unknown_variant(shape, name));
  if (!read_alt_at(r, shape, static_cast<std::size_t>(index), out, seq)) return false;
  if (!r.eat('}')) return r.fail("expected `}` after the variant of enum " + std::string(shape.type_name));
  r.leave();
  return true;
}

// Looks for the tag member among the top-level members of the object at r
// (r itself does not move): 1 found, 0 absent, -1 malformed (text in *error).
int find_tag(Reader r, std::string_view key, std::string& tag, std::string& error);

template <class A>
bool read_inline(Reader& r, A& a, std::string_view tag_key) {
  if constexpr (UnitType<A>) {
    (void)a;
    (void)tag_key;
    return r.skip_value();
  } else if constexpr (NewtypeType<A>) {
    using M = std::remove_cvref_t<decltype(a.*(shape_of<A>.ptr))>;
    if constexpr (RecordType<M>) {
      return read_record_object(r, shape_of<M>, a.*(shape_of<A>.ptr), tag_key);
    } else {
      return read_value(r, a.*(shape_of<A>.ptr));
    }
  } else {
    return read_record_object(r, shape_of<A>, a, tag_key);
  }
}

template <class V, class... A, std::size_t... I>
bool read_inline_at(Reader& r, std::string_view tag_key, std::size_t index, V& out,
                    std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = read_inline(r, out.template emplace<I>(), tag_key), true) : false) || ...);
  return ok;
}

template <class V, class... A>
bool read_internal(Reader& r, const Variants<V, A...>& shape, V& out) {
  if (r.peek() != '{') return r.invalid_type("internally tagged enum " + std::string(shape.type_name));
  std::string tag;
  std::string error;
  const int found = find_tag(r, shape.tag_key, tag, error);
  if (found < 0) return r.fail(std::move(error));
  if (found == 0) return r.fail("missing field `" + std::string(shape.tag_key) + "`");
  int index = find_alt(shape, tag);
  if (index < 0) return r.fail(unknown_variant(shape, tag));
  return read_inline_at<V, A...>(r, shape.tag_key, static_cast<std::size_t>(index), out,
                                 std::make_index_sequence<sizeof...(A)>{});
}

template <class V, class... A, std::size_t... I>
bool read_untagged(Reader& r, const Variants<V, A...>& shape, V& out, std::index_sequence<I...>) {
  bool ok = false;
  (
      [&] {
        if (ok || !std::get<I>(shape.alts).json) return;
        Reader attempt = r;
        V candidate;
        if (read_content(attempt, candidate.template emplace<I>())) {
          out = std::move(candidate);
          r = attempt;
          ok = true;
        }
      }(),
      ...);
  if (ok) return true;
  Reader probe = r;
  if (!probe.skip_value()) return r.fail(probe.error().message);
  return r.fail("data did not match any variant of untagged enum " + std::string(shape.type_name));
}

template <class E, std::size_t N>
bool read_names(Reader& r, const Names<E, N>& shape, E& out) {
  const char c = r.peek();
  bool object = false;
  std::string_view name;
  if (c == '"') {
    if (!r.string_view(name)) return false;
  } else if (c == '{') {
    if (!r.enter()) return false;
    r.expect('{');
    object = true;
    if (!r.key(name)) return false;
  } else {
    return r.invalid_type("enum " + std::string(shape.type_name));
  }
  const Spelling<E>* hit = nullptr;
  for (const auto& s : shape.spellings) {
    if (s.name == name) {
      hit = &s;
      break;
    }
  }
  if (hit == nullptr) {
    std::string_view all[N];
    for (std::size_t i = 0; i < N; ++i) all[i] = shape.spellings[i].name;
    return r.fail("unknown variant `" + std::string(name) + "`, " + expected_one_of(all, N));
  }
  out = hit->value;
  if (object) {
    if (r.peek() != 'n') return r.invalid_type("unit variant");
    if (!r.null()) return false;
    if (!r.eat('}')) return r.fail("expected `}` after the variant of enum " + std::string(shape.type_name));
    r.leave();
  }
  return true;
}

// The members of an object after its `{`, each value read by `read_one` into
// `out` under its key; a key met twice fails the read. As read_items.
template <class Map, class ReadOne>
bool read_members(Reader& r, Map& out, ReadOne read_one) {
  return read_items(r, '}', [&] {
    std::string_view key;
    if (!r.key(key)) return false;
    auto [it, inserted] = out.try_emplace(std::string(key));
    if (!inserted) return r.fail("duplicate key `" + it->first + "`");
    return read_one(r, it->second);
  });
}

template <class U>
bool read_list(Reader& r, std::vector<U>& out) {
  if (r.peek() != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  r.expect('[');
  out.clear();
  const bool ok = read_items(r, ']', [&] {
    if constexpr (std::same_as<U, bool>) {
      bool b = false;
      if (!r.boolean(b)) return false;
      out.push_back(b);
      return true;
    } else {
      return read_value(r, out.emplace_back());
    }
  });
  if (!ok) return false;
  r.leave();
  return true;
}

template <class A, class B>
bool read_pair(Reader& r, std::pair<A, B>& out) {
  if (r.peek() != '[') return r.invalid_type("a tuple of size 2");
  if (!r.enter()) return false;
  r.expect('[');
  if (r.eat(']')) return r.fail("invalid length 0, expected a tuple of size 2");
  if (!read_value(r, out.first)) return false;
  if (!r.next(']')) {
    return r.failed() ? false : r.fail("invalid length 1, expected a tuple of size 2");
  }
  if (!read_value(r, out.second)) return false;
  if (r.next(']')) return r.fail("invalid length 3, expected a tuple of size 2");
  if (r.failed()) return false;
  r.leave();
  return true;
}

template <class U>
bool read_map(Reader& r, std::map<std::string, U>& out) {
  if (r.peek() != '{') return r.invalid_type("a map");
  if (!r.enter()) return false;
  r.expect('{');
  out.clear();
  if (!read_members(r, out, [](Reader& in, U& v) { return read_value(in, v); })) return false;
  r.leave();
  return true;
}

template <class T>
bool read_value(Reader& r, T& v) {
  if constexpr (std::same_as<T, bool>) {
    return r.boolean(v);
  } else if constexpr (std::same_as<T, char32_t>) {
    return read_char(r, v);
  } else if constexpr (Integer<T>) {
    return read_integer(r, v);
  } else if constexpr (std::same_as<T, float> || std::same_as<T, double>) {
    return read_float(r, v);
  } else if constexpr (std::same_as<T, std::string>) {
    if (r.peek() != '"') return r.invalid_type("a string");
    return r.string(v);
  } else if constexpr (std::same_as<T, Value>) {
    return read_dynamic(r, v);
  } else if constexpr (IsOptional<T>::value) {
    if (r.peek() == 'n') {
      v.reset();
      return r.null();
    }
    return read_value(r, v.emplace());
  } else if constexpr (IsVector<T>::value) {
    return read_list(r, v);
  } else if constexpr (IsPair<T>::value) {
    return read_pair(r, v);
  } else if constexpr (IsMap<T>::value) {
    return read_map(r, v);
  } else if constexpr (NamesType<T>) {
    return read_names(r, shape_of<T>, v);
  } else if constexpr (VariantsType<T>) {
    constexpr auto& shape = shape_of<T>;
    switch (shape.tagging) {
      case Tagging::External: return read_external(r, shape, v);
      case Tagging::Internal: return read_internal(r, shape, v);
      case Tagging::Untagged:
        return read_untagged(r, shape, v,
                             std::make_index_sequence<std::tuple_size_v<decltype(shape.alts)>>{});
    }
    return false;
  } else if constexpr (RecordType<T>) {
    return read_record(r, v);
  } else if constexpr (NewtypeType<T>) {
    return read_value(r, v.*(shape_of<T>.ptr));
  } else if constexpr (UnitType<T>) {
    if (r.peek() == 'n') return r.null();
    return r.invalid_type("unit");
  } else {
    static_assert(sizeof(T) == 0, "this type has no JSON shape: declare json_shape(json::Tag<T>)");
  }
}

template <class T>
bool read_document(Reader& r, T& out) {
  if (r.at_end()) return r.fail("EOF while parsing a value");
  return read_value(r, out) && r.finish();
}

}  // namespace quillory_base::json::internal

namespace quillory_base::json {

template <class T>
void append(std::string& out, const T& value, WriteOptions options) {
  internal::Writer w(out, options);
  internal::write_value(w, value);
  if (!w.error().empty()) throw std::logic_error(w.error());
}

template <class T>
std::string write(const T& value, WriteOptions options) {
  std::string out;
  out.reserve(128);
  append(out, value, options);
  return out;
}

template <class T>
std::string write_pretty(const T& value) {
  return write(value, WriteOptions{.pretty = true});
}

template <class T>
bool read_into(std::string_view text, T& out, Error* error) {
  internal::Reader r(text);
  if (internal::read_document(r, out)) return true;
  if (error != nullptr) *error = r.error();
  return false;
}

#if defined(__cpp_lib_expected)
template <class T>
std::expected<std::string, Error> try_write(const T& value, WriteOptions options) {
  std::string out;
  out.reserve(128);
  internal::Writer w(out, options);
  internal::write_value(w, value);
  if (!w.error().empty()) return std::unexpected(Error{w.error()});
  return out;
}

template <class T>
std::expected<T, Error> read(std::string_view text) {
  internal::Reader r(text);
  T out{};
  if (!internal::read_document(r, out)) return std::unexpected(r.error());
  return out;
}

template <class T>
std::expected<T, Error> from_value(const Value& value) {
  return read<T>(value.dump(-1, ' ', false, Value::error_handler_t::replace));
}

template <class T>
Value to_value(const T& value) {
  Value out;
  const std::string text = write(value);
  internal::Reader r(text);
  internal::read_document(r, out);
  return out;
}

template <class V>
std::expected<V, Error> parse(std::string_view text) {
  return read<V>(text);
}
#endif

}  // namespace quillory_base::json
