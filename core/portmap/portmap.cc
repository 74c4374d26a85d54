#include "core/portmap/portmap.h"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory_core::portmap {

using StatusTx = rt::WatchSender<std::optional<Status>>;

namespace {

constexpr const char kLogTarget[] = "quillory_core::portmap";

enum class Wake { Delay, Refresh, Stop };

// The first of: `delay` passing, a refresh, a stop. A stop that completed
// together with another wake-up is never lost.
asio::awaitable<Wake> wait_next(rt::Clock& clock, rt::Clock::duration delay, rt::Notify& refresh, rt::Notify& stop) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, rt::sleep_for(clock, delay), asio::deferred),
                                                       asio::co_spawn(ex, refresh.notified(), asio::deferred),
                                                       asio::co_spawn(ex, stop.notified(), asio::deferred));
  auto [order, delay_error, refresh_error, stop_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!stop_error) co_return Wake::Stop;
  if (!refresh_error) co_return Wake::Refresh;
  if (!delay_error) co_return Wake::Delay;
  std::rethrow_exception(delay_error);  // the task itself was cancelled
}

void publish_mapped(const Mapped& m, const std::weak_ptr<MappingNode>& node, StatusTx& tx) {
  const auto status = m.held.status();
  const auto before = tx.borrow();
  if (!before || *before != status) {
    quillory_base::log::get(kLogTarget)
        ->info("port mapping: the router maps the node port method={} external={} renew_secs={}",
               debug_text(status.method), status.external.to_string(),
               std::chrono::duration_cast<std::chrono::seconds>(m.delay).count());
  }
  set_candidate(node, status.external);
  tx.send(status);
}

void publish_failed(const Failed& f, std::uint32_t failures, const std::weak_ptr<MappingNode>& node, StatusTx& tx) {
  auto log = quillory_base::log::get(kLogTarget);
  if (failures == 0) {
    log->info("port mapping: no mapping reason={}", f.reason);
  } else {
    log->debug("port mapping: no mapping reason={}", f.reason);
  }
  set_candidate(node, std::nullopt);
  tx.send(std::nullopt);
}

asio::awaitable<void> run(rt::Clock& clock, Targets targets, std::weak_ptr<MappingNode> node,
                          std::shared_ptr<rt::Notify> stop_signal, std::shared_ptr<rt::Notify> refresh_signal,
                          StatusTx tx) {
  std::optional<Held> held;
  std::uint32_t failures = 0;
  for (;;) {
    auto outcome = co_await round(clock, std::exchange(held, std::nullopt), targets, node);
    rt::Clock::duration delay{};
    if (auto* m = std::get_if<Mapped>(&outcome)) {
      publish_mapped(*m, node, tx);
      held = std::move(m->held);
      failures = 0;
      delay = m->delay;
    } else if (auto* f = std::get_if<Failed>(&outcome)) {
      publish_failed(*f, failures, node, tx);
      ++failures;
      delay = f->delay;
    } else {
      co_return;  // the node is gone, and with it the mapped port
    }
    const Wake wake = co_await wait_next(clock, delay, *refresh_signal, *stop_signal);
    if (wake == Wake::Stop) break;
  }
  if (held) {
    auto deleted = co_await rt::timeout(clock, kStopDeleteLimit, delete_held(clock, std::move(*held)));
    (void)deleted;  // abandoned after the limit; delete_held logs its own result
  }
  set_candidate(node, std::nullopt);
  tx.send(std::nullopt);
}

}  // namespace

void set_candidate(const std::weak_ptr<MappingNode>& node, std::optional<SocketV4> addr) {
  auto strong = node.lock();
  if (!strong) return;
  if (addr) {
    strong->set_mapped_candidate(boost::asio::ip::udp::endpoint(addr->ip, addr->port));
  } else {
    strong->set_mapped_candidate(std::nullopt);
  }
}

PortMap PortMap::spawn(const asio::any_io_executor& ex, const std::shared_ptr<MappingNode>& node, rt::Clock& clock,
                       Targets targets) {
  PortMap map;
  map.clock_ = &clock;
  map.stop_signal_ = std::make_shared<rt::Notify>();
  map.refresh_signal_ = std::make_shared<rt::Notify>();
  auto [tx, rx] = rt::Watch<std::optional<Status>>::make(std::nullopt);
  map.status_rx_ = std::move(rx);
  map.task_ = rt::spawn(ex, run(clock, std::move(targets), node, map.stop_signal_, map.refresh_signal_, std::move(tx)),
                        "portmap");
  return map;
}

PortMap PortMap::spawn(rt::Runtime& runtime, const std::shared_ptr<MappingNode>& node, rt::Clock& clock,
                       Targets targets) {
  return spawn(runtime.executor(), node, clock, std::move(targets));
}

std::optional<Status> PortMap::status() const {
  if (!stop_signal_) return std::nullopt;
  return status_rx_.borrow();
}

void PortMap::refresh() {
  if (refresh_signal_) refresh_signal_->notify_one();
}

asio::awaitable<void> PortMap::stop() && { return stop_owned(std::move(*this)); }

asio::awaitable<void> PortMap::stop_owned(PortMap self) {
  if (!self.stop_signal_) co_return;
  self.stop_signal_->notify_one();
  auto task = std::move(self.task_);
  if (!task) co_return;
  auto joined = co_await rt::timeout(*self.clock_, kStopWait, task.join());
  // Late: it finishes its deletion unobserved (kStopDeleteLimit bounds it).
  // The handle this stop consumed was its only owner here; nothing of this
  // module outlives it, so the runtime keeps it.
  if (!joined) task.detach();
}

}  // namespace quillory_core::portmap
