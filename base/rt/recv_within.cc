#include "base/rt/recv_within.h"

namespace quillory_base::rt {

namespace {
boost::asio::awaitable<bool> woken(Notify& n) {
  co_await n.notified();
  co_return true;
}
}  // namespace

boost::asio::awaitable<bool> notified_within(Clock& clock, Clock::time_point deadline, Notify& n) {
  const auto woke = co_await within(clock, deadline, woken(n));
  co_return woke.has_value();
}

boost::asio::awaitable<bool> notified_within(Clock& clock, Clock::duration d, Notify& n) {
  return notified_within(clock, clock.now() + d, n);
}

}  // namespace quillory_base::rt
