#pragma once

// The saved-password map, as the viewer's peer_passwords.json holds it and
// as the account's password vault seals it: peer key → the password or a
// removal marker, stamped with the time of the change. Both sides read it
// with parse_map, so a value written by either reads alike on both.
//
//   vault::Map map = vault::parse_map(*json::parse(text));
//   std::string compact = json::write(map);   // members in ascending key order
//
// Thread-safety: plain values and a pure function.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::account::vault {

// One peer's entry: a saved password, or a removal marker (no `p`).
struct Entry {
  std::optional<std::string> p;
  std::uint64_t t = 0;  // milliseconds since the Unix epoch
  bool operator==(const Entry&) const = default;
};
constexpr auto json_shape(json::Tag<Entry>) {
  return json::record("Entry", json::def("p", &Entry::p), json::req("t", &Entry::t));
}

// Peer key → entry, in ascending byte order of the key.
using Map = std::map<std::string, Entry>;

// The map of a parsed value, tolerantly: a top level that is not an object is
// empty; an entry that is a string is that password with t = 0; a two-element
// array is [p, t]; members other than `p` and `t` are ignored; an entry that
// does not read (wrong types, no `t`) is skipped, the others still count.
Map parse_map(const json::Value& value);

}  // namespace quillory::account::vault
