#include "core/terminal/host.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/short_names.h"
#include "core/rstream/rstream.h"
#include "core/terminal/internal/messages.h"
#include "core/terminal/terminal.h"

namespace quillory_core::terminal::host {

namespace data = quillory_core::service::wire::data;
using Bytes = std::vector<std::uint8_t>;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::terminal::host");
  return log;
}

// One open terminal.
struct Term {
  Term(rstream::Stream s, pty::PtyProc p) : stream(std::move(s)), pty(std::move(p)) {}
  rstream::Stream stream;
  std::optional<std::uint64_t> exit_seen_at;
  std::optional<std::uint64_t> closing_since;
  pty::PtyProc pty;
  Bytes pending;  // part of an output chunk not yet in the stream
  std::optional<std::string> reason;
  std::uint64_t written_seen = 0;
  bool reader_done = false;
  bool peer_close_seen = false;
};

// Everything the task owns.
struct State {
  State(HostConfig c, rt::Receiver<wire::DataMsg> in, rt::Sender<wire::DataMsg> s, rt::Clock& k)
      : config(std::move(c)), inbound(std::move(in)), session(std::move(s)), clock(k) {}
  HostConfig config;
  rt::Receiver<wire::DataMsg> inbound;
  rt::Sender<wire::DataMsg> session;
  rt::Clock& clock;
  std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  std::map<std::uint32_t, Term> terms;
  std::unordered_set<std::uint32_t> used_ids;
  std::vector<wire::DataMsg> out;
  std::uint64_t next_policy_check = 0;
};

// Starts the terminal's close with `reason` unless one is decided: the
// shell is stopped and the stream's close follows what it still sends.
void begin_close(Term& term, const std::string& reason, std::uint64_t now) {
  term.pty.stop();
  term.stream.close(reason);
  term.reason = reason;
  if (!term.closing_since) term.closing_since = now;
}

// Closes every terminal that has no reason yet with `reason`.
void deny_all(State& st, const std::string& reason, std::uint64_t now) {
  for (auto& [id, term] : st.terms) {
    if (term.reason) continue;
    logger()->info("terminal: the policy closes the terminal (id: {}, reason: {})", id, reason);
    begin_close(term, reason, now);
  }
}

void refuse(State& st, std::uint32_t id, const std::string& reason) {
  st.config.event(HostEvent{HostEvent::Refused{id, reason}});
  st.out.push_back(data::TermClose{id, 0, reason});
}

void on_open(State& st, const data::TermOpen& open, std::uint64_t now) {
  // Checks in order: the id runs, was used, the session ran out of ids, the
  // policy refuses, the terminals are all taken.
  if (auto it = st.terms.find(open.id); it != st.terms.end()) {
    it->second.stream.ack_now(now);  // a repeated open: acknowledged again
    return;
  }
  if (st.used_ids.contains(open.id)) {
    st.out.push_back(data::TermClose{open.id, 0, "closed"});
    return;
  }
  std::optional<std::string> refusal;
  if (st.used_ids.size() >= kMaxIds) {
    refusal = "limit";
  } else if (auto policy = st.config.policy()) {
    refusal = std::move(policy);
  } else if (st.terms.size() >= kMaxTerminals) {
    refusal = "limit";
  }
  if (refusal) {
    logger()->info("terminal refused (id: {}, reason: {})", open.id, *refusal);
    refuse(st, open.id, *refusal);
    return;
  }
  // Start the shell; a failed start keeps its id used.
  st.used_ids.insert(open.id);
  auto shell = st.config.spawn(open.cols, open.rows, st.wake);
  if (!shell) {
    logger()->warn("terminal: the shell did not start (id: {}, error: {})", open.id, shell.error());
    refuse(st, open.id, "spawn:" + shell.error());
    return;
  }
  logger()->info("terminal opened (id: {}, cols: {}, rows: {})", open.id, open.cols, open.rows);
  st.config.event(HostEvent{HostEvent::Opened{open.id}});
  st.terms.emplace(open.id, Term(rstream::Stream(rstream::kTerminalHost, now), std::move(*shell)));
}

void on_msg(State& st, wire::DataMsg msg, std::uint64_t now) {
  if (const auto* open = std::get_if<data::TermOpen>(&msg)) {
    on_open(st, *open, now);
    return;
  }
  const auto id = internal::term_id(msg);
  if (!id) return;
  const auto it = st.terms.find(*id);
  if (it == st.terms.end()) {
    if (const auto* close = std::get_if<data::TermClose>(&msg)) st.out.push_back(internal::ack_unknown_close(*close));
    return;
  }
  Term& term = it->second;
  if (const auto* resize = std::get_if<data::TermResize>(&msg)) {
    if (resize->cols == 0 || resize->rows == 0) return;
    if (resize->cols == term.pty.cols() && resize->rows == term.pty.rows()) return;
    (void)term.pty.resize(resize->cols, resize->rows);
    return;
  }
  internal::feed(term.stream, std::move(msg), now);
}

// One pass over one terminal; a policy refusal met on the way is returned.
std::optional<std::string> service(State& st, std::uint32_t id, Term& term, std::uint64_t now) {
  rstream::Stream& stream = term.stream;
  // Input progress: what the shell's writer took frees the viewer's window.
  const std::uint64_t written = term.pty.written();
  if (written > term.written_seen) {
    stream.consume(written - term.written_seen, now);
    term.written_seen = written;
  }
  // Input: the viewer's bytes to the shell, while the policy allows.
  Bytes input = stream.read();
  if (!input.empty() && !term.reason) {
    if (auto refusal = st.config.policy()) return refusal;
    (void)term.pty.write(std::move(input));
  }
  // Output: the shell's chunks into the stream up to its send buffer.
  while (!stream.local_close() && !stream.failed() && stream.send_buf_len() < stream.send_buf_limit()) {
    if (term.pending.empty()) {
      auto chunk = term.pty.try_read();
      if (!chunk) {
        if (chunk.error() == rt::TryRecvError::Closed) term.reader_done = true;
        break;
      }
      term.pending = std::move(*chunk);
    }
    const std::size_t fits = std::min<std::size_t>(term.pending.size(), stream.send_buf_limit() - stream.send_buf_len());
    stream.write(std::span(term.pending).first(fits));
    term.pending.erase(term.pending.begin(), term.pending.begin() + static_cast<std::ptrdiff_t>(fits));
    if (!term.pending.empty()) break;
  }
  // Shell exit: acted on once its output is in, or after a short drain.
  if (!term.reason) {
    if (auto exit_text = term.pty.exited()) {
      if (!term.exit_seen_at) term.exit_seen_at = now;
      if (term.pending.empty() && (now >= *term.exit_seen_at + kExitDrainMs || term.reader_done)) {
        logger()->info("terminal: the shell ended (id: {}, exit: {})", id, *exit_text);
        begin_close(term, *exit_text, now);
      }
    }
  }
  // Viewer close: the stream has already queued its answer.
  if (stream.peer_close() && !term.peer_close_seen) {
    term.peer_close_seen = true;
    const std::string reason = stream.peer_close()->empty() ? "closed" : *stream.peer_close();
    if (!term.reason) begin_close(term, reason, now);
  }
  return std::nullopt;
}

// Polls every stream into the outgoing list and ends the terminals that are
// done, reporting each.
void poll_and_end(State& st, std::uint64_t now) {
  std::vector<std::pair<std::uint32_t, std::string>> ended;
  for (auto& [id, term] : st.terms) {
    for (rstream::Out& o : term.stream.poll(now)) st.out.push_back(internal::to_message(id, std::move(o)));
    if (term.stream.is_finished()) {
      ended.emplace_back(id, term.reason.value_or("closed"));
    } else if (term.stream.failed() || (term.closing_since && now >= *term.closing_since + kCloseGraceMs)) {
      ended.emplace_back(id, term.reason.value_or("lost"));
    }
  }
  for (auto& [id, reason] : ended) {
    auto node = st.terms.extract(id);
    node.mapped().pty.stop();
    logger()->info("terminal closed (id: {}, reason: {})", id, reason);
    st.config.event(HostEvent{HostEvent::Closed{id, reason}});
  }
}

// The earliest time a stream has work; with terminals open, the next policy
// check as well. Nothing with no terminal.
std::optional<std::uint64_t> wake_time(const State& st, std::uint64_t now) {
  if (st.terms.empty()) return std::nullopt;
  std::uint64_t at = st.next_policy_check;
  for (const auto& [id, term] : st.terms)
    if (auto w = term.stream.next_wake(now)) at = std::min(at, *w);
  return at;
}

asio::awaitable<void> serve(State& st) {
  std::optional<std::uint64_t> wake_at;
  for (;;) {
    // Wait for a message, a shell's signal or the wake-up time.
    const std::array<rt::Ready, 2> sources{rt::Ready(st.inbound), rt::Ready(*st.wake)};
    if (wake_at) {
      (void)co_await rt::first_ready(sources, st.clock, at_ms(*wake_at));
    } else {
      (void)co_await rt::first_ready(sources);
    }
    // Take every message waiting.
    std::vector<wire::DataMsg> msgs;
    for (;;) {
      auto msg = st.inbound.try_recv();
      if (!msg) {
        if (msg.error() == rt::TryRecvError::Closed) co_return;
        break;
      }
      msgs.push_back(std::move(*msg));
    }
    const std::uint64_t now = now_ms(st.clock);
    for (auto& msg : msgs) on_msg(st, std::move(msg), now);
    // The policy, every kPolicyCheckMs.
    if (now >= st.next_policy_check) {
      st.next_policy_check = now + kPolicyCheckMs;
      if (auto refusal = st.config.policy()) deny_all(st, *refusal, now);
    }
    // Each terminal; input that meets a refusal closes them all.
    for (auto& [id, term] : st.terms) {
      if (auto refusal = service(st, id, term, now)) {
        deny_all(st, *refusal, now);
        break;
      }
    }
    poll_and_end(st, now);
    // Send, in order, waiting for room.
    std::vector<wire::DataMsg> out = std::exchange(st.out, {});
    for (auto& msg : out) {
      const auto sent = co_await st.session.send(std::move(msg));
      if (!sent) co_return;
    }
    wake_at = wake_time(st, now_ms(st.clock));
  }
}

// Every terminal still open ends with the session.
void shut_down(State& st) {
  for (auto& [id, term] : st.terms) {
    term.pty.stop();
    logger()->info("terminal closed (id: {}, reason: session)", id);
    st.config.event(HostEvent{HostEvent::Closed{id, "session"}});
  }
  st.terms.clear();
}

asio::awaitable<void> run(std::unique_ptr<State> st) {
  try {
    co_await serve(*st);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;  // a bug: logged at the task boundary
  }
  shut_down(*st);
}

}  // namespace

TerminalHost TerminalHost::start(asio::any_io_executor ex, HostConfig config, rt::Sender<wire::DataMsg> session,
                                 rt::Clock& clock) {
  auto [tx, rx] = rt::Channel<wire::DataMsg>::bounded(kInboundCapacity);
  auto state = std::make_unique<State>(std::move(config), std::move(rx), std::move(session), clock);
  return TerminalHost(rt::spawn(ex, run(std::move(state)), "terminal-host"), std::move(tx));
}

void TerminalHost::on_msg(wire::DataMsg msg) {
  if (inbound_) (void)inbound_.try_send(std::move(msg));
}

}  // namespace quillory_core::terminal::host
