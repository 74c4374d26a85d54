#include "app/agent/badge.h"

#include <atomic>

namespace quillory::agent::badge {

namespace {

std::atomic<std::size_t>& hide_calls() {
  static std::atomic<std::size_t> n{0};
  return n;
}

std::atomic<std::size_t>& busy_count() {
  static std::atomic<std::size_t> n{0};
  return n;
}

}  // namespace

Busy::Busy() { busy_count().fetch_add(1); }
Busy::~Busy() {
  if (held_) busy_count().fetch_sub(1);
}
Busy busy() { return Busy(); }
std::size_t busy_now() { return busy_count().load(); }

void hide() { hide_calls().fetch_add(1); }

std::size_t hidden() { return hide_calls().load(); }

}  // namespace quillory::agent::badge
