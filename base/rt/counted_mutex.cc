#include "base/rt/counted_mutex.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/log/log.h"

namespace quillory_base::rt {
namespace {

#ifdef NDEBUG
constexpr bool kCheckByDefault = false;
#else
constexpr bool kCheckByDefault = true;
#endif

std::atomic<bool> g_check{kCheckByDefault};
std::atomic<LockRuleHandler> g_handler{nullptr};

// Counted mutexes this thread holds.
thread_local int t_held = 0;

void log_and_abort(LockRuleBreach breach) {
  // stderr as well: the process ends before a file sink would be flushed.
  std::fprintf(stderr, "lock rule: %s\n", to_string(breach));
  auto log = log::get("quillory_base::rt");
  log->critical("lock rule: {} - aborting", to_string(breach));
  log->flush();
  std::abort();
}

void report(LockRuleBreach breach) {
  LockRuleHandler handler = g_handler.load();
  if (handler == nullptr) handler = log_and_abort;
  handler(breach);
}

}  // namespace

const char* to_string(LockRuleBreach breach) {
  switch (breach) {
    case LockRuleBreach::SecondLock:
      return "a second counted lock taken on one thread";
    case LockRuleBreach::HeldAfterHandler:
      return "a counted lock still held after a runtime handler (held across a co_await?)";
  }
  return "unknown breach";
}

void CountedMutex::lock() {
  if (t_held > 0 && g_check.load(std::memory_order_relaxed)) report(LockRuleBreach::SecondLock);
  mu_.lock();
  ++t_held;
}

bool CountedMutex::try_lock() {
  if (t_held > 0 && g_check.load(std::memory_order_relaxed)) report(LockRuleBreach::SecondLock);
  if (!mu_.try_lock()) return false;
  ++t_held;
  return true;
}

void CountedMutex::unlock() {
  --t_held;
  mu_.unlock();
}

int counted_locks_held() { return t_held; }

bool lock_check_enabled() { return g_check.load(); }

void set_lock_check(bool on) { g_check.store(on); }

LockRuleHandler set_lock_rule_handler(LockRuleHandler handler) { return g_handler.exchange(handler); }

namespace internal {

void check_no_counted_lock() {
  if (t_held != 0 && g_check.load(std::memory_order_relaxed)) report(LockRuleBreach::HeldAfterHandler);
}

}  // namespace internal
}  // namespace quillory_base::rt
