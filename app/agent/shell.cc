#include "app/agent/shell.h"

#include <atomic>

namespace quillory::agent::shell {

namespace {

std::atomic<std::size_t>& stop_calls() {
  static std::atomic<std::size_t> n{0};
  return n;
}

}  // namespace

void stop_all() { stop_calls().fetch_add(1); }

std::size_t stops() { return stop_calls().load(); }

}  // namespace quillory::agent::shell
