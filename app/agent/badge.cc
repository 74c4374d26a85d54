#include "app/agent/badge.h"

#include <atomic>

namespace quillory::agent::badge {

namespace {

std::atomic<std::size_t>& hide_calls() {
  static std::atomic<std::size_t> n{0};
  return n;
}

}  // namespace

void hide() { hide_calls().fetch_add(1); }

std::size_t hidden() { return hide_calls().load(); }

}  // namespace quillory::agent::badge
