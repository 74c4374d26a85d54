#include "desktop_helper/unix/tunnels.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "base/version.h"

namespace quillory_desktop_helper::unix::tunnels {

namespace shared = quillory_core::tunnel::carry;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::unix::tunnels");
  return log;
}

// Throws operation_aborted once the task was cancelled: an operation that
// turns a cancellation into a plain failure must not be acted on.
asio::awaitable<void> checkpoint() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The streams of one tunnel task: owned here, so that they end with it.
struct Streams {
  std::vector<rt::Task<void>> tasks;
  void add(rt::Task<void> task) {
    std::erase_if(tasks, [](const rt::Task<void>& t) { return t.is_finished(); });
    tasks.push_back(std::move(task));
  }
};

}  // namespace

const http::Client& client() {
  static const http::Client shared({.user_agent = std::string("Quillory-service/") + quillory_base::kVersion,
                                    .connect_timeout = std::chrono::seconds(10)});
  return shared;
}

std::string Open::text() const {
  return status ? "the server answered " + std::to_string(*status) : message;
}

asio::awaitable<std::expected<ws::Connection, Open>> open(std::string server, std::string token,
                                                          std::chrono::milliseconds limit) {
  const auto& c = client();
  if (const auto& broken = c.setup_error()) co_return std::unexpected(Open{.message = *broken});
  const std::string url = without_trailing_slashes(std::move(server)) + std::string(kPath);
  // The machine token would cross a network in clear text: nothing goes out.
  if (http::clear_text_beyond_loopback(url)) {
    co_return std::unexpected(
        Open{.message = "cannot reach the account server (" + std::string(http::kHttpsRequired) + ")"});
  }
  std::vector<http::Header> headers;
  headers.push_back({"Authorization", "Bearer " + token, /*sensitive=*/true});
  auto opening = ws::open(c, url, std::move(headers), limit);
  auto opened = co_await std::move(opening);
  if (opened) {
    opened->set_read_limit(kMaxMessage);
    co_return std::move(*opened);
  }
  const auto& e = opened.error();
  if (e.status) co_return std::unexpected(Open{.status = e.status});
  if (e.bad_accept) co_return std::unexpected(Open{.message = "the server sent a bad WebSocket accept key"});
  if (e.text == "timed out") co_return std::unexpected(Open{.message = "the request timed out"});
  co_return std::unexpected(Open{.message = e.text});
}

std::optional<protocol::TunnelTarget> target_of(const std::vector<protocol::TunnelTarget>& targets,
                                                const quillory_proto::tunnel::TargetId& id) {
  const std::string wanted = id_text(id);
  for (const auto& t : targets) {
    if (t.id.size() == wanted.size() && text::ascii_lower(t.id) == wanted) return t;
  }
  return std::nullopt;
}

asio::awaitable<void> carry(std::optional<protocol::TunnelTarget> target, mux::Incoming incoming, rt::Clock& clock) {
  std::optional<shared::Endpoint> endpoint;
  if (target) endpoint = shared::Endpoint{target->host, target->port, target->tls};
  auto report = [](shared::Failure failure, const shared::Endpoint& at) {
    if (failure == shared::Failure::Unreachable) {
      logger()->debug("tunnels: the target did not accept the connection host={} port={}", at.host, at.port);
    } else {
      logger()->debug("tunnels: the TLS handshake with the target failed host={}", at.host);
    }
  };
  auto carrying = shared::carry(std::move(endpoint), std::move(incoming), clock, report);
  co_await std::move(carrying);
}

asio::awaitable<std::string> serve(ws::Connection& socket, quillory_core::tunnel::socket::OnIncoming handler,
                                   rt::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  auto [mux, outbox] = mux::Mux::create(ex, clock, /*accept=*/true, mux::kCarrierMaxStreams);
  auto serving =
      quillory_core::tunnel::socket::serve(socket, mux, outbox, {.silence = kSilenceLimit}, clock, std::move(handler));
  std::string end = co_await std::move(serving);
  mux.close();  // every stream still open ends now
  co_return end;
}

asio::awaitable<void> run(std::shared_ptr<Machine> machine, RunEnv env) {
  rt::Clock& clock = *env.clock;
  const auto ex = co_await asio::this_coro::executor;
  rt::Clock::duration backoff = kFirstBackoff;
  Streams streams;
  for (;;) {
    // An attempt, with the enrolment's credentials as they are now.
    const auto enrollment = machine->enrollment();
    if (!enrollment) {
      ONLINE = false;
      co_return;
    }
    auto opening = open(enrollment->first, enrollment->second, env.open_limit);
    auto opened = co_await std::move(opening);
    co_await checkpoint();
    if (opened) {
      // Online until the session ends.
      logger()->info("tunnels: the tunnel socket is online");
      ONLINE = true;
      backoff = kFirstBackoff;
      auto on_incoming = [&](mux::Incoming incoming) {
        auto target = target_of(machine->tunnels(), incoming.target_id());
        streams.add(rt::spawn(ex, carry(std::move(target), std::move(incoming), clock), "tunnel-stream"));
      };
      auto serving = serve(*opened, on_incoming, clock);
      const std::string end = co_await std::move(serving);
      opened = std::unexpected(Open{});  // the socket goes without a close message
      ONLINE = false;
      logger()->info("tunnels: the tunnel socket closed end={}", end);
    } else if (opened.error().status == 404) {
      logger()->info("tunnels: the account server has no public tunnels");
      backoff = kMaxBackoff;
    } else if (opened.error().status == 401) {
      logger()->warn("tunnels: the account does not know this machine; enrollment ended");
      (void)machine->unenroll();
      ONLINE = false;
      co_return;
    } else {
      logger()->info("tunnels: no tunnel socket error={} backoff={}s", opened.error().text(),
                     std::chrono::duration_cast<std::chrono::seconds>(backoff).count());
    }
    // The wait before the next attempt.
    co_await rt::sleep_for(clock, backoff);
    backoff = std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
  }
}

Supervisor::Supervisor(rt::Runtime& runtime, std::shared_ptr<Machine> machine, Start start, Wait wait)
    : runtime_(runtime), machine_(std::move(machine)), start_(std::move(start)), wait_(std::move(wait)) {}

Supervisor::~Supervisor() {
  task_.reset();
  ONLINE = false;
}

bool Supervisor::wanted() const {
  if (machine_->leases() > 0) return false;
  if (!machine_->enrollment()) return false;
  return !machine_->tunnels().empty();
}

void Supervisor::step() {
  const bool want = wanted();
  // A task that ended by itself (not enrolled, 401) is forgotten silently.
  if (task_ && task_->is_finished()) task_.reset();
  if (task_) {
    if (!want) {
      logger()->info("tunnels: stop");
      task_.reset();  // cancels it, and its streams with it
      ONLINE = false;
    }
    wait_(kQuietWait);
    return;
  }
  if (!want) {
    wait_(kQuietWait);
    return;
  }
  // Wanted: a moment for an app that is starting to take its lease.
  wait_(kStartDelay);
  if (machine_->leases() > 0) return;
  logger()->info("tunnels: start (no app holds the machine identity)");
  task_.emplace(rt::spawn(runtime_, start_(machine_), "tunnels-run"));
}

rt::Thread spawn_supervisor(std::shared_ptr<Machine> machine) {
  try {
    return rt::Thread("service-tunnels", [machine = std::move(machine)](std::stop_token stop) {
      std::unique_ptr<rt::Runtime> runtime;
      try {
        runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = kSupervisorWorkers,
                                                                   .name = "tunnels"});
      } catch (const std::exception& e) {
        logger()->error("tunnels: no runtime error={}", e.what());
        return;
      }
      Supervisor supervisor(
          *runtime, machine, [](std::shared_ptr<Machine> m) { return run(std::move(m)); },
          [&machine, &stop](std::chrono::milliseconds limit) {
            if (!stop.stop_requested()) machine->wait_change(limit);
          });
      while (!stop.stop_requested()) supervisor.step();
    });
  } catch (const std::system_error& e) {
    logger()->error("tunnels: cannot start the supervisor error={}", e.what());
    return {};
  }
}

}  // namespace quillory_desktop_helper::unix::tunnels
