#include "app/host/host_restart/host_restart.h"

#include <exception>
#include <memory>
#include <utility>

#include "app/shared/events/events.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::host_restart {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host_restart");
  return log;
}

rt::Clock& clock_of(const Runner& r) { return r.clock != nullptr ? *r.clock : rt::system_clock(); }

// The last line of `s` that is not empty once trimmed, trimmed; empty if none.
std::string last_line(std::string_view s) {
  std::string_view last;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    const std::string_view line = text::trim(s.substr(0, nl));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return text::from_utf8_lossy(last);
}

asio::awaitable<void> send_ack(rt::Sender<wire::DataMsg> tx, std::string error, std::uint32_t delay_s) {
  wire::DataMsg ack = wire::data::RestartAck{.error = std::move(error), .delay_s = delay_s};
  (void)co_await tx.send(std::move(ack));  // a session that ended takes no answer
}

void spawn_ack(const asio::any_io_executor& ex, rt::Sender<wire::DataMsg> tx, std::string error,
               std::uint32_t delay_s) {
  // Detached: it holds only the session's sender and ends with its one send,
  // at once when the session is gone; it may come from the delayed restart,
  // which no session owns.
  rt::spawn(ex, send_ack(std::move(tx), std::move(error), delay_s), "restart-ack").detach();
}

asio::awaitable<void> release_task(rt::Clock* clock, std::atomic<bool>* busy) {
  co_await rt::sleep_for(*clock, kRelease);
  busy->store(false);
}

// Sleeps the plan's delay, then runs the restart command. Not tied to the
// session that asked: its end does not stop an accepted restart.
asio::awaitable<void> delayed_restart(Runner runner, std::function<void(std::string)> on_failed) {
  co_await rt::sleep_for(clock_of(runner), runner.plan->delay);
  auto done = co_await run(runner.plan->restart);
  if (done) {
    release_later(runner);
    co_return;
  }
  runner.busy->store(false);
  logger()->warn("host restart: the restart command failed (error: {})", done.error());
  if (on_failed) on_failed(done.error());
}

}  // namespace

std::optional<Plan> plan(std::string_view os, const Programs& programs) {
  if (os != "linux") return std::nullopt;
  Plan p;
  p.restart = Cmd{.program = programs.systemctl, .args = {"reboot"}};
  p.check = Cmd{.program = programs.busctl,
                .args = {"call", "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "CanReboot"}};
  return p;
}

std::string failure_text(const process::Captured& output) {
  if (auto line = last_line(output.err); !line.empty()) return line;
  if (auto line = last_line(output.out); !line.empty()) return line;
  if (auto code = output.status.code()) return "exit status " + std::to_string(*code);
  return "the command stopped";
}

std::string refused_text(std::string_view check_output) {
  return std::string(check_output.find("challenge") != std::string_view::npos ? kPolkit : kLogindRefused);
}

asio::awaitable<std::expected<std::string, std::string>> run(Cmd cmd) {
  auto job = [cmd = std::move(cmd)]() -> std::expected<std::string, std::string> {
    process::Command c(cmd.program);
    c.args(cmd.args);
    auto got = process::run_captured(std::move(c));
    if (!got) {
      if (got.error().kind == process::RunError::Kind::Start)
        return std::unexpected("cannot start " + cmd.program + ": " + got.error().text);
      return std::unexpected(got.error().text);
    }
    if (got->status.raw != 0) return std::unexpected(failure_text(*got));
    return text::from_utf8_lossy(got->out);
  };
  std::expected<std::string, std::string> out;
  try {
    out = co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  }
  co_return out;
}

void release_later(const Runner& runner) {
  // Detached: the busy mark is the host's, shared by every requester, and
  // must be cleared even after the session, the host's going offline or the
  // agent that asked; nothing shorter than the runtime outlives it (the mark
  // and the clock outlive the executor's tasks, see Runner).
  rt::spawn(runner.executor, release_task(&clock_of(runner), runner.busy), "restart-release").detach();
}

asio::awaitable<Outcome> start(const Runner& runner, std::string who,
                               std::function<void(std::string text)> on_failed) {
  if (!runner.plan) co_return std::unexpected(std::string(kNoPlan));
  if (runner.busy->exchange(true)) co_return std::unexpected(std::string(kInProgress));
  auto checked = co_await run(runner.plan->check);
  if (!checked && !checked.error().starts_with("cannot start")) {
    runner.busy->store(false);
    logger()->warn("host restart: refused (error: {})", checked.error());
    co_return std::unexpected(checked.error());
  }
  if (checked && checked->find(runner.plan->expected) == std::string::npos) {
    std::string refusal = refused_text(*checked);
    runner.busy->store(false);
    logger()->warn("host restart: refused (error: {})", refusal);
    co_return std::unexpected(std::move(refusal));
  }
  const auto delay = static_cast<std::uint32_t>(runner.plan->delay.count());
  logger()->warn("host restart: the computer restarts (who: {}, delay: {})", who, delay);
  // Detached: an accepted restart outlives the session or agent that asked
  // and the host's going offline, and a cancel would leave the busy mark set;
  // its only longer owner is the runtime.
  rt::spawn(runner.executor, delayed_restart(runner, std::move(on_failed)), "restart-delayed").detach();
  co_return delay;
}

void log(const Emit& emit, const std::string& peer, std::uint64_t sid, std::string detail) {
  if (!emit) return;
  auto payload = json::try_write(events::SessionEvent{.kind = "restart", .peer = peer, .sid = sid,
                                                      .detail = std::move(detail)});
  if (payload) emit("session", std::move(*payload));
}

namespace {

// One session's handler: the receive loop's part (the rate limit) and what
// its tasks share (the side, the refusal flag).
class Handler {
 public:
  explicit Handler(SessionSide side)
      : side_(std::make_shared<const SessionSide>(std::move(side))),
        reported_(std::make_shared<std::atomic<bool>>(false)) {}

  void operator()() {
    const auto now = clock_of(side_->runner).now();
    if (last_accepted_ && now - *last_accepted_ < kRateLimit) {
      spawn_ack(side_->runner.executor, side_->outbox, std::string(kTooSoon), 0);
      return;
    }
    last_accepted_ = now;
    const bool control = side_->may_control && side_->may_control();
    // Detached: start() sets the host's busy mark and clears it on a refusal,
    // so a cancel with the session between the two would leave it set; the
    // task holds the side and the flag by shared pointer, never the handler.
    rt::spawn(side_->runner.executor, answer(side_, reported_, control), "restart-request").detach();
  }

 private:
  static asio::awaitable<void> answer(std::shared_ptr<const SessionSide> s,
                                      std::shared_ptr<std::atomic<bool>> reported, bool control) {
    Outcome result = std::unexpected(std::string(kViewOnly));
    if (control) {
      auto on_failed = [s](std::string text) {
        log(s->emit, s->peer, s->sid, text);
        spawn_ack(s->runner.executor, s->outbox, std::move(text), 0);
      };
      result = co_await start(s->runner, s->peer, std::move(on_failed));
    }
    logger()->info("host restart requested by a session (sid: {}, peer: {}, ok: {})", s->sid, s->peer,
                   result.has_value());
    if (result) {
      log(s->emit, s->peer, s->sid, "");
    } else if (!reported->exchange(true)) {
      log(s->emit, s->peer, s->sid, result.error());
    }
    std::string error = result ? std::string() : result.error();
    co_await send_ack(s->outbox, std::move(error), result ? *result : 0);
  }

  std::shared_ptr<const SessionSide> side_;
  std::shared_ptr<std::atomic<bool>> reported_;
  std::optional<quillory_base::rt::Clock::time_point> last_accepted_;  // the receive loop's
};

}  // namespace

std::function<void()> make_on_restart(SessionSide side) {
  auto handler = std::make_shared<Handler>(std::move(side));
  return [handler] { (*handler)(); };
}

}  // namespace quillory::host_restart
