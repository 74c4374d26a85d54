#include "core/forward/forward.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/short_names.h"
#include "core/forward/conn.h"

namespace quillory_core::forward {

namespace data = quillory_core::service::wire::data;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::forward");
  return log;
}

// What a host's dial task reports.
struct DialResult {
  std::uint32_t id = 0;
  std::string service;
  std::expected<std::unique_ptr<Io>, std::string> result;
};

// A connection that closed cleanly, as long as it lingers: the final
// acknowledgement its stream gave, to give again when the peer repeats.
struct Lingering {
  std::uint32_t ack = 0;
  std::uint32_t wnd = 0;
  std::uint64_t until = 0;
  bool owed = false;  // in Engine::reacks
};

// Everything the engine's task owns.
struct Engine {
  Engine(bool is_host, OnEvent events, rt::Sender<wire::DataMsg> session, rt::Clock& c, asio::any_io_executor e)
      : host(is_host), on_event(std::move(events)), out(std::move(session)), clock(c), ex(std::move(e)) {}

  const bool host;
  ForwardHost::Check check;      // host
  ForwardHost::Connect connect;  // host
  OnEvent on_event;
  rt::Sender<wire::DataMsg> out;
  rt::Clock& clock;
  asio::any_io_executor ex;

  rt::Receiver<wire::DataMsg> data_rx;
  bool data_open = true;
  rt::Receiver<Cmd> cmd_rx;  // viewer
  bool cmd_open = false;
  rt::Receiver<DialResult> dial_rx;  // host
  rt::Sender<DialResult> dial_tx;
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();

  std::map<std::uint32_t, Conn> conns;  // visited in ascending id order
  std::set<std::uint32_t> pending_dials;
  std::unordered_set<std::uint32_t> seen_ids;
  std::map<std::uint32_t, Lingering> lingering;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> linger_order;  // (until, id), oldest first
  std::vector<std::uint32_t> reacks;                                 // lingering ids owed an acknowledgement
  std::uint32_t next_id = 1;
  std::uint64_t next_check = 0;
  std::vector<wire::DataMsg> inbox;
  std::vector<Cmd> commands;
  std::vector<wire::DataMsg> outbox;
  std::vector<std::pair<std::uint32_t, Event>> removals;  // in the order marked
  std::vector<rt::Task<void>> dials;                      // finished ones are reaped at each new one
};

void report(Engine& e, Event event) {
  if (e.on_event) e.on_event(std::move(event));
}

wire::DataMsg to_message(std::uint32_t id, rstream::Out out) {
  if (auto* d = std::get_if<rstream::Out::Data>(&out.item)) return data::FwdData{id, d->seq, std::move(d->data)};
  if (auto* a = std::get_if<rstream::Out::Ack>(&out.item)) return data::FwdAck{id, a->ack, std::move(a->sack), a->wnd};
  auto& c = std::get<rstream::Out::Close>(out.item);
  return data::FwdClose{id, c.seq, std::move(c.reason)};
}

// The viewer's next id: counts up from 1, skipping 0 after the wrap (and any
// id still in use or lingering, which only a wrap could meet).
std::uint32_t take_id(Engine& e) {
  for (;;) {
    const std::uint32_t id = e.next_id;
    e.next_id = id == 0xffffffff ? 1 : id + 1;
    if (!e.conns.contains(id) && !e.lingering.contains(id)) return id;
  }
}

// ---------------------------------------------------------------- lingering

// Forgets the oldest lingering connection (unless its id lingers again
// since, under a later entry of linger_order).
void forget_oldest(Engine& e) {
  const auto [until, id] = e.linger_order.front();
  e.linger_order.pop_front();
  auto it = e.lingering.find(id);
  if (it != e.lingering.end() && it->second.until == until) e.lingering.erase(it);
}

// Keeps a connection that closed cleanly for kLingerMs.
void linger(Engine& e, std::uint32_t id, const rstream::Stream& stream, std::uint64_t now) {
  while (!e.linger_order.empty() && e.lingering.size() >= kMaxLingering) forget_oldest(e);
  const std::uint64_t until = now + kLingerMs;
  e.lingering[id] = Lingering{.ack = stream.recv_next(), .wnd = stream.room(), .until = until};
  e.linger_order.emplace_back(until, id);
}

// A repeat of the peer's data or close for an id not held: a lingering
// connection owes its final acknowledgement again (one per pass); for
// any other id nothing happens.
void repeat_for_gone(Engine& e, std::uint32_t id) {
  auto it = e.lingering.find(id);
  if (it == e.lingering.end() || it->second.owed) return;
  it->second.owed = true;
  e.reacks.push_back(id);
}

// The acknowledgements owed by lingering connections, after forgetting the
// ones whose time is over.
void answer_repeats(Engine& e, std::uint64_t now) {
  while (!e.linger_order.empty() && e.linger_order.front().first <= now) forget_oldest(e);
  for (const std::uint32_t id : std::exchange(e.reacks, {})) {
    auto it = e.lingering.find(id);
    if (it == e.lingering.end()) continue;
    it->second.owed = false;
    e.outbox.push_back(data::FwdAck{id, it->second.ack, {}, it->second.wnd});
  }
}

// ---------------------------------------------------------------- opens

void viewer_open(Engine& e, Cmd cmd, std::uint64_t now) {
  if (e.conns.size() >= kMaxConnections) {
    logger()->info("forward: too many connections, the open is refused (service: {})", cmd.service);
    report(e, Event{Event::Refused{0, std::move(cmd.service), "limit"}});
    return;  // the local end closes with the command
  }
  const std::uint32_t id = take_id(e);
  e.outbox.push_back(data::FwdOpen{id, cmd.service});
  Pipe pipe = spawn_pipe(e.ex, std::move(cmd.io), e.wake);
  e.conns.emplace(id, Conn(rstream::Stream(rstream::kForwardOpening, now), std::move(cmd.service), std::move(pipe),
                           false, now));
}

void refuse_open(Engine& e, std::uint32_t id, const std::string& service, const std::string& reason) {
  e.outbox.push_back(data::FwdClose{id, kRefusalSeq, reason});
  report(e, Event{Event::Refused{id, service, reason}});
}

asio::awaitable<void> dial(ForwardHost::Connect connect, std::uint32_t id, std::string service,
                           rt::Sender<DialResult> back) {
  auto result = co_await connect(service);
  // An engine that has ended takes nothing: a connected end closes here.
  (void)back.try_send(DialResult{id, std::move(service), std::move(result)});
}

void host_open(Engine& e, data::FwdOpen open, std::uint64_t now) {
  // Checks in order: the id runs, it is dialing, it was seen (or too many
  // were), the check refuses, the connections are all taken.
  if (auto it = e.conns.find(open.id); it != e.conns.end()) {
    it->second.stream.ack_now(now);  // a repeated open: the viewer learns again that it stands
    return;
  }
  if (e.pending_dials.contains(open.id)) return;
  if (e.seen_ids.contains(open.id) || e.seen_ids.size() >= kMaxSeenIds) {
    e.outbox.push_back(data::FwdClose{open.id, kRefusalSeq, "closed"});
    return;
  }
  e.seen_ids.insert(open.id);
  std::optional<std::string> refusal = e.check ? e.check() : std::nullopt;
  if (!refusal && e.pending_dials.size() + e.conns.size() >= kMaxConnections) refusal = "limit";
  if (refusal) {
    logger()->debug("forward: an open is refused (id: {}, service: {}, reason: {})", open.id, open.service, *refusal);
    refuse_open(e, open.id, open.service, *refusal);
    return;
  }
  e.pending_dials.insert(open.id);
  std::erase_if(e.dials, [](const rt::Task<void>& t) { return t.is_finished(); });
  e.dials.push_back(rt::spawn(e.ex, dial(e.connect, open.id, std::move(open.service), e.dial_tx), "forward-dial"));
}

void dialled(Engine& e, DialResult r, std::uint64_t now) {
  e.pending_dials.erase(r.id);
  if (r.result && !*r.result) r.result = std::unexpected(std::string("closed"));  // a connector's null end
  if (!r.result) {
    logger()->debug("forward: the service was not reached (id: {}, service: {}, reason: {})", r.id, r.service,
                   r.result.error());
    refuse_open(e, r.id, r.service, r.result.error());
    return;
  }
  Pipe pipe = spawn_pipe(e.ex, std::move(*r.result), e.wake);
  e.conns.emplace(r.id, Conn(rstream::Stream(rstream::kForwardAccepting, now), r.service, std::move(pipe), true, now));
  report(e, Event{Event::Opened{r.id, std::move(r.service)}});
}

// ---------------------------------------------------------------- received messages

// The first answer of the host opens a viewer's connection.
void answered(Engine& e, std::uint32_t id, Conn& c) {
  if (c.opened) return;
  c.opened = true;
  report(e, Event{Event::Opened{id, c.service}});
}

void on_received(Engine& e, wire::DataMsg msg, std::uint64_t now) {
  if (auto* open = std::get_if<data::FwdOpen>(&msg)) {
    if (e.host) host_open(e, std::move(*open), now);
    return;
  }
  if (auto* d = std::get_if<data::FwdData>(&msg)) {
    auto it = e.conns.find(d->id);
    if (it == e.conns.end()) {
      repeat_for_gone(e, d->id);
      return;
    }
    answered(e, it->first, it->second);
    it->second.stream.on_segment(d->seq, rstream::RecvSeg::data(std::move(d->data)), now);
  } else if (auto* a = std::get_if<data::FwdAck>(&msg)) {
    auto it = e.conns.find(a->id);
    if (it == e.conns.end()) return;
    answered(e, it->first, it->second);
    it->second.stream.on_ack(a->ack, a->sack, a->wnd, now);
  } else if (auto* c = std::get_if<data::FwdClose>(&msg)) {
    auto it = e.conns.find(c->id);
    if (it == e.conns.end()) {
      if (c->seq != kRefusalSeq) repeat_for_gone(e, c->id);
      return;
    }
    if (c->seq == kRefusalSeq) {
      if (it->second.opened) return;  // a refusal of a connection that stands means nothing
      logger()->info("forward: the host refused an open (id: {}, reason: {})", c->id, c->reason);
      auto node = e.conns.extract(it);  // closes the local end
      report(e, Event{Event::Refused{c->id, node.mapped().service, c->reason}});
      return;
    }
    answered(e, it->first, it->second);
    it->second.stream.on_segment(c->seq, rstream::RecvSeg::close(std::move(c->reason)), now);
  }
}

// ---------------------------------------------------------------- the loop

// The event of a connection that is done, if it is.
std::optional<Event> finished(const Conn& c, std::uint32_t id, std::uint64_t now) {
  if ((c.closing_since && now >= *c.closing_since + kCloseLimitMs) || c.stream.failed()) {
    return Event{Event::Closed{id, "lost"}};
  }
  if (!c.stream.is_finished()) return std::nullopt;
  // The local end closes only once it has taken every byte received: the
  // writer task would be cancelled with what it still holds.
  if (c.pipe && c.pipe->written->load() < c.handed) return std::nullopt;
  std::string reason = c.reason ? *c.reason : c.stream.peer_close().value_or("");
  return Event{Event::Closed{id, reason.empty() ? std::string("closed") : std::move(reason)}};
}

// One pass over every connection, in ascending id order.
void service_all(Engine& e, std::uint64_t now) {
  for (auto& [id, c] : e.conns) {
    c.pump(now);
    if (!c.opened) {
      if (now >= c.created_at + kOpenGiveUpMs) {
        e.removals.emplace_back(id, Event{Event::Refused{id, c.service, "lost"}});
        continue;
      }
      if (now >= c.last_open_at + kOpenResendMs) {
        c.last_open_at = now;
        e.outbox.push_back(data::FwdOpen{id, c.service});
      }
    }
    for (rstream::Out& o : c.stream.poll(now)) e.outbox.push_back(to_message(id, std::move(o)));
    if (auto done = finished(c, id, now)) e.removals.emplace_back(id, std::move(*done));
  }
}

// A connection given up with bytes maybe undelivered: its local program must
// not take the end for a complete transfer.
bool ended_lost(const Event& event) {
  const auto* closed = std::get_if<Event::Closed>(&event.event);
  return closed && closed->reason == "lost";
}

void remove_marked(Engine& e, std::uint64_t now) {
  auto marked = std::exchange(e.removals, {});
  for (auto& [id, event] : marked) {
    if (auto it = e.conns.find(id); it != e.conns.end()) {
      if (ended_lost(event)) {
        if (it->second.pipe) it->second.pipe->io->abort();
      } else if (it->second.stream.is_finished()) {
        linger(e, id, it->second.stream, now);
      }
    }
    e.conns.erase(id);  // closes the local end
    report(e, std::move(event));
  }
}

std::optional<std::uint64_t> next_deadline(const Engine& e, std::uint64_t now) {
  std::optional<std::uint64_t> at;
  auto earliest = [&](std::uint64_t t) { at = at ? std::min(*at, t) : t; };
  for (const auto& [id, c] : e.conns) {
    if (auto w = c.stream.next_wake(now)) earliest(*w);
    if (!c.opened) earliest(c.last_open_at + kOpenResendMs);
    if (c.closing_since) earliest(*c.closing_since + kCloseLimitMs);
  }
  if (e.host && !e.conns.empty()) earliest(e.next_check);
  return at;
}

// Moves what waits in `rx` to `out` without waiting; `open` turns false once
// `rx` is closed.
template <class T>
void take_waiting(rt::Receiver<T>& rx, bool& open, std::vector<T>& out) {
  while (open) {
    auto item = rx.try_recv();
    if (!item) {
      if (item.error() == rt::TryRecvError::Closed) open = false;
      break;
    }
    out.push_back(std::move(*item));
  }
}

// Takes what waits on the inputs without waiting, noting the ones that closed.
void take_queued(Engine& e) {
  take_waiting(e.data_rx, e.data_open, e.inbox);
  take_waiting(e.cmd_rx, e.cmd_open, e.commands);
}

asio::awaitable<void> wait_for_work(Engine& e, std::optional<std::uint64_t> deadline) {
  const std::array<rt::Ready, 4> sources{e.data_open ? rt::Ready(e.data_rx) : rt::Ready(),
                                         e.cmd_open ? rt::Ready(e.cmd_rx) : rt::Ready(),
                                         e.host ? rt::Ready(e.dial_rx) : rt::Ready(), rt::Ready(*e.wake)};
  constexpr std::size_t kDials = 2;
  std::optional<std::size_t> which;
  if (deadline) {
    which = co_await rt::first_ready(sources, e.clock, at_ms(*deadline));
  } else {
    which = co_await rt::first_ready(sources);
  }
  if (which == kDials) {
    if (auto r = e.dial_rx.try_recv()) dialled(e, std::move(*r), now_ms(e.clock));
  }
  take_queued(e);
  const std::uint64_t now = now_ms(e.clock);
  for (Cmd& c : std::exchange(e.commands, {})) viewer_open(e, std::move(c), now);
  for (wire::DataMsg& m : std::exchange(e.inbox, {})) on_received(e, std::move(m), now);
}

asio::awaitable<void> serve(Engine& e) {
  std::optional<std::uint64_t> deadline;
  for (bool first = true;; first = false) {
    if (!first) co_await wait_for_work(e, deadline);
    std::uint64_t now = now_ms(e.clock);
    // The host's check, at most every kCheckEveryMs.
    if (e.host && now >= e.next_check) {
      e.next_check = now + kCheckEveryMs;
      if (auto refusal = e.check ? e.check() : std::nullopt) {
        for (auto& [id, c] : e.conns) {
          if (c.reason) continue;
          logger()->info("forward: the check closes the connection (id: {}, reason: {})", id, *refusal);
          c.shut(*refusal, now);
        }
      }
    }
    service_all(e, now);
    remove_marked(e, now);
    answer_repeats(e, now);
    // Send, in order, waiting for room.
    for (wire::DataMsg& m : std::exchange(e.outbox, {})) {
      if (!co_await e.out.send(std::move(m))) co_return;
    }
    if (!e.data_open && !e.cmd_open) co_return;
    deadline = next_deadline(e, now_ms(e.clock));
  }
}

// Every connection still present ends with the engine.
void shut_down(Engine& e) {
  e.data_rx.close();
  if (e.cmd_rx) e.cmd_rx.close();
  e.dials.clear();
  auto conns = std::exchange(e.conns, {});
  for (auto& [id, c] : conns) report(e, Event{Event::Closed{id, "session"}});
}

asio::awaitable<void> run(std::unique_ptr<Engine> e) {
  try {
    co_await serve(*e);
  } catch (const boost::system::system_error& err) {
    if (err.code() != asio::error::operation_aborted) throw;  // a bug: logged at the task boundary
  }
  shut_down(*e);
}

}  // namespace

// ---------------------------------------------------------------- handles

struct ForwardClient::Core {
  // Declared first, so the queues close before the task is cancelled.
  rt::Task<void> task;
  rt::Sender<Cmd> commands;
  rt::Sender<wire::DataMsg> data;
};

ForwardClient ForwardClient::start(asio::any_io_executor ex, rt::Sender<wire::DataMsg> out, OnEvent on_event,
                                   rt::Clock& clock) {
  auto engine = std::make_unique<Engine>(false, std::move(on_event), std::move(out), clock, ex);
  auto [data_tx, data_rx] = rt::Channel<wire::DataMsg>::bounded(kDataQueue);
  auto [cmd_tx, cmd_rx] = rt::Channel<Cmd>::bounded(kCommandQueue);
  engine->data_rx = std::move(data_rx);
  engine->cmd_rx = std::move(cmd_rx);
  engine->cmd_open = true;
  auto core = std::make_shared<Core>();
  core->commands = std::move(cmd_tx);
  core->data = std::move(data_tx);
  core->task = rt::spawn(ex, run(std::move(engine)), "forward-client");
  return ForwardClient(std::move(core));
}

bool ForwardClient::open(std::string service, std::unique_ptr<Io> io) {
  if (!io) return false;
  Cmd cmd{std::move(service), std::move(io)};
  return core_->commands.try_send(std::move(cmd)).has_value();  // a refused one closes `io` with `cmd`
}

void ForwardClient::on_msg(wire::DataMsg msg) { (void)core_->data.try_send(std::move(msg)); }

bool ForwardClient::is_closed() const { return core_->commands.is_closed(); }

void HostEngine::on_msg(wire::DataMsg msg) {
  if (in_) (void)in_.try_send(std::move(msg));
}

bool HostEngine::is_closed() const { return !in_ || in_.is_closed(); }

HostEngine ForwardHost::start(asio::any_io_executor ex, rt::Sender<wire::DataMsg> out, rt::Clock& clock) && {
  auto engine = std::make_unique<Engine>(true, std::move(on_event), std::move(out), clock, ex);
  engine->check = std::move(check);
  engine->connect = std::move(connect);
  auto [data_tx, data_rx] = rt::Channel<wire::DataMsg>::bounded(kDataQueue);
  auto [dial_tx, dial_rx] = rt::Channel<DialResult>::unbounded();
  engine->data_rx = std::move(data_rx);
  engine->dial_rx = std::move(dial_rx);
  engine->dial_tx = std::move(dial_tx);
  return HostEngine(rt::spawn(ex, run(std::move(engine)), "forward-host"), std::move(data_tx));
}

}  // namespace quillory_core::forward
