#pragma once

// The application/x-www-form-urlencoded form of query pairs, strict: every
// byte but ASCII letters, digits and "*", "-", ".", "_" is percent-encoded
// (upper-case hex), a space becomes "+". So "@", ":" and "/" of a value
// never stay literal and no value can end its pair or start another.
//
//   std::string q = net::form_pairs({{"email", "a b@c"}, {"n", "1"}});   // "email=a+b%40c&n=1"
//
// Pure functions; any thread.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quillory_base::net {

// One key or value in its form-encoded form.
std::string form_field(std::string_view text);

// "key=value" pairs in the given order joined with "&".
std::string form_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace quillory_base::net
