#pragma once

// The test doubles' settings and records, written and read under the double's
// own mutex by the test's thread and the threads that serve the double:
//
//   void Routes::set_reply(std::optional<Reply> reply) { set_locked(mu_, reply_, std::move(reply)); }
//   std::vector<json::Value> Routes::bodies() const { return copy_locked(mu_, bodies_); }
//
// Thread-safety: as the mutex given.

#include <mutex>
#include <utility>

namespace quillory_testing {

// `field` set to `value` while `mu` is held.
template <class T, class V>
void set_locked(std::mutex& mu, T& field, V&& value) {
  std::lock_guard lock(mu);
  field = std::forward<V>(value);
}

// A copy of `field`, taken while `mu` is held.
template <class T>
T copy_locked(std::mutex& mu, const T& field) {
  std::lock_guard lock(mu);
  return field;
}

}  // namespace quillory_testing
