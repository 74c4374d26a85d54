#include "app/shared/account/link.h"

#include <cassert>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shared/account/alerts.h"
#include "app/shared/account/api.h"
#include "app/shared/account/guest_agent.h"
#include "app/shared/account/report.h"
#include "app/shared/account/session.h"
#include "app/shared/account/tunnel_sync.h"
#include "app/shared/account/vault/vault.h"
#include "app/shared/netwatch/netwatch.h"
#include "app/shared/state/state.h"
#include "app/shared/wake/wake.h"
#include "base/json/members.h"
#include "base/log/log.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/time.h"

namespace quillory::account {

void set_link(Account& a, LinkState state) {
  const bool changed = a.with_inner([&](Inner& in) { return std::exchange(in.link, state) != state; });
  if (changed) emit_status(a);
}

void start_link(Account& a, link::Worker worker) {
  auto app = a.attached();
  if (!app) return;
  // Spawned before the lock is taken: its start may run here, up to its first wait.
  auto task = quillory_base::rt::spawn(app->executor, link::run(*app, std::move(worker)), "account-link");
  std::optional<quillory_base::rt::Task<void>> old =
      a.with_inner([&](Inner& in) { return std::exchange(in.link_task, std::move(task)); });
  old.reset();  // cancelled, outside the lock
}

void stop_link(Account& a) {
  std::optional<quillory_base::rt::Task<void>> old =
      a.with_inner([](Inner& in) { return std::exchange(in.link_task, std::nullopt); });
  old.reset();
  set_link(a, LinkState::Offline);
}

}  // namespace quillory::account

namespace quillory::account::link {

namespace {

namespace netwatch = quillory::netwatch;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::link"); }

using quillory_base::json::text_member;

json::Value member_or_null(const json::Value& v, std::string_view key) {
  const json::Value* m = json::member(v, key);
  return m != nullptr ? *m : json::Value();
}

// A command's arguments: as sent (null included), an empty object when absent.
json::Value args_member(const json::Value& v) {
  const json::Value* m = json::member(v, "args");
  return m != nullptr ? *m : json::Value::object();
}

// ---- what the link reaches of parts that join later

// The password vault merges and uploads in a task of its own.
void vault_sync_later(Account& a) { vault::sync_later(a); }
// The tunnel list syncs in a task of its own.
void tunnels_sync_later(Account& a) { tunnels::sync_later(a); }

// ---- the agent worker

boost::asio::awaitable<void> stand_in_worker(AppHandle, rt::Receiver<Command> commands,
                                             rt::Sender<std::string> outgoing) {
  while (auto cmd = co_await commands.recv()) {
    const json::Value result = {{"type", "result"}, {"id", cmd->id}, {"ok", false}, {"error", kNoAgentText}};
    if (!co_await outgoing.send(json::write(result))) co_return;
  }
}

Worker or_stand_in(Worker worker) { return worker ? std::move(worker) : Worker(stand_in_worker); }

// ---- one connection

// What ended a connection; none: it ended without a reason.
struct Ending {
  std::optional<std::string> reason;
};

boost::asio::awaitable<void> read_loop(AppHandle app, ws::Connection& conn, rt::Sender<Command>& commands,
                                       rt::Sender<std::string>& outgoing, bool& welcomed, rt::Clock::time_point& last,
                                       Ending& end) {
  for (;;) {
    auto reading = conn.read();
    auto got = co_await std::move(reading);
    if (!got) {
      if (!got.error().closed) end.reason = got.error().text;
      co_return;
    }
    last = app.clock->now();
    if (!got->binary) handle(app, got->data, commands, outgoing, welcomed);
  }
}

// Ends the connection once nothing (no frame, ping or pong) came for kSilenceLimit.
boost::asio::awaitable<void> silence_watch(AppHandle app, const rt::Clock::time_point& last, Ending& end) {
  for (;;) {
    const auto due = last + kSilenceLimit;
    if (app.clock->now() >= due) {
      end.reason = fmt::format("no frame from the server for {} s", kSilenceLimit.count());
      co_return;
    }
    co_await quillory_base::rt::sleep_until(*app.clock, due);
  }
}

boost::asio::awaitable<void> write_loop(AppHandle app, ws::Connection& conn, rt::Receiver<std::string>& outgoing,
                                        Ending& end) {
  auto next_ping = app.clock->now() + kPingInterval;
  for (;;) {
    std::array<quillory_base::rt::Ready, 1> sources{quillory_base::rt::Ready(outgoing)};
    auto which = co_await quillory_base::rt::first_ready(sources, *app.clock, next_ping);
    if (!which) {
      next_ping += kPingInterval;
      auto pinging = conn.ping();
      if (auto sent = co_await std::move(pinging); !sent) {
        end.reason = sent.error().text;
        co_return;
      }
      continue;
    }
    auto frame = outgoing.try_recv();
    if (!frame) continue;  // closed: the senders live as long as this loop
    auto sending = conn.send_text(*frame);
    if (auto sent = co_await std::move(sending); !sent) {
      end.reason = sent.error().text;
      co_return;
    }
  }
}

boost::asio::awaitable<void> network_loop(netwatch::Receiver& changes, Ending& end) {
  co_await netwatch::changed(changes);
  end.reason = "the network changed";
}

}  // namespace

Command Command::from_message(const json::Value& frame) {
  return Command{.id = text_member(frame, "id"),
                 .name = text_member(frame, "name"),
                 .agent = text_member(frame, "agent"),
                 .args = args_member(frame)};
}

rt::Clock::duration with_jitter(rt::Clock::duration d, std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const double factor = ns < 0 ? 0.0 : static_cast<double>(ns % 1000) / 4000.0;
  const double secs = std::chrono::duration<double>(d).count();
  return d + std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(secs * factor));
}

boost::asio::awaitable<std::expected<ws::Connection, OpenError>> open_path(std::string server, Secret bearer,
                                                                           std::string path) {
  const auto& client = api::client();
  if (auto broken = client.setup_error()) {
    co_return std::unexpected(OpenError{.message = fmt::format("Cannot reach the account server ({}).", *broken)});
  }
  while (!server.empty() && server.back() == '/') server.pop_back();
  const std::string url = server + path;
  if (quillory_base::net::http::clear_text_beyond_loopback(url)) {
    co_return std::unexpected(
        OpenError{.message = fmt::format("Cannot reach the account server ({}).", api::kHttpsRequired)});
  }
  std::vector<quillory_base::net::http::Header> headers;
  headers.push_back({"Authorization", "Bearer " + bearer.reveal(), /*sensitive=*/true});
  auto opening = ws::open(client, url, std::move(headers), kOpenLimit);
  auto opened = co_await std::move(opening);
  if (opened) co_return std::move(*opened);
  const auto& e = opened.error();
  if (e.status) {
    co_return std::unexpected(
        OpenError{.status = e.status, .message = fmt::format("the server answered {} to the request of {}", *e.status, path)});
  }
  if (e.bad_accept) co_return std::unexpected(OpenError{.message = "the server sent a bad WebSocket accept key"});
  if (e.text == "timed out") co_return std::unexpected(OpenError{.message = fmt::format("the request of {} timed out", path)});
  co_return std::unexpected(OpenError{.message = e.text});
}

void handle(AppHandle app, std::string_view text, rt::Sender<Command>& commands, rt::Sender<std::string>& outgoing,
            bool& welcomed) {
  assert(app.account != nullptr);  // the lending sets it
  Account& a = *app.account;
  auto parsed = json::parse(text);
  if (!parsed) {
    logger()->warn("account link: a frame that is not JSON");
    return;
  }
  const json::Value& frame = *parsed;
  const std::string kind = text_member(frame, "type");
  if (kind == "welcome") {
    welcomed = true;
    logger()->info("account link: online");
    set_link(a, LinkState::Online);
    device_changed(a, *app.state, member_or_null(frame, "device"));
    if (frame.is_object() && frame.contains("guest")) guest_agent::view_changed(a, frame["guest"]);
    vault_sync_later(a);
    if (!is_guest(a)) alerts::catch_up_later(a, *app.state);
    if (!is_guest(a)) tunnels_sync_later(a);
  } else if (kind == "device") {
    device_changed(a, *app.state, member_or_null(frame, "device"));
  } else if (kind == "guest") {
    guest_agent::view_changed(a, member_or_null(frame, "guest"));
  } else if (kind == "alert") {
    alerts::on_frame(a, *app.state, frame);
  } else if (kind == "wake") {
    wake::on_link_frame(app.executor, frame);
  } else if (kind == "tunnels_changed") {
    tunnels_sync_later(a);
  } else if (kind == "data_changed") {
    const std::string key = text_member(frame, "key");
    if (key == "vault_items" || key == "vault_key") vault_sync_later(a);
    const auto emit = a.hook(&Hooks::emit);
    const json::Value payload = {{"key", member_or_null(frame, "key")}, {"version", member_or_null(frame, "version")}};
    if (emit) emit("account-data-changed", json::write(payload));
  } else if (kind == "command") {
    Command cmd = Command::from_message(frame);
    auto offered = commands.try_send(std::move(cmd));
    if (!offered && offered.error() == quillory_base::rt::TrySendError::Full) {
      // Keys in alphabetical order, as the server reads them.
      const json::Value busy = {{"error", kBusyText}, {"id", cmd.id}, {"ok", false}, {"type", "result"}};
      (void)outgoing.try_send(json::write(busy));  // a full outgoing queue drops it
    }
  } else {
    logger()->debug("account link: unknown frame (kind: {})", kind);
  }
}

boost::asio::awaitable<std::expected<void, std::string>> serve(AppHandle app, ws::Connection conn, Worker worker) {
  // The queues and the agent worker of this connection.
  auto [out_tx, out_rx] = rt::Channel<std::string>::bounded(kOutgoing);
  auto [cmd_tx, cmd_rx] = rt::Channel<Command>::bounded(kCommands);
  auto working = quillory_base::rt::spawn(
      app.executor, or_stand_in(std::move(worker))(app, std::move(cmd_rx), rt::Sender<std::string>(out_tx)),
      "account-agent-worker");
  auto changes = app.state->network_watch.subscribe();
  bool welcomed = false;
  rt::Clock::time_point last = app.clock->now();  // of the last frame, ping or pong received
  conn.on_control([&last, clock = app.clock] {
    last = clock->now();
    logger()->debug("account link: a control frame from the server");
  });
  Ending end;

  // Receiving, sending with the pings, the silence watch and the network
  // watch, until the first of them ends.
  std::vector<boost::asio::awaitable<void>> loops;
  loops.push_back(read_loop(app, conn, cmd_tx, out_tx, welcomed, last, end));
  loops.push_back(write_loop(app, conn, out_rx, end));
  loops.push_back(silence_watch(app, last, end));
  loops.push_back(network_loop(changes, end));
  (void)co_await quillory_base::rt::first_of(std::move(loops));

  // The end: the worker goes, and with it what waited in the queues.
  working = {};
  if (welcomed) {
    logger()->info("account link: closed");
    co_return std::expected<void, std::string>{};
  }
  co_return std::unexpected(end.reason.value_or("the server closed the link"));
}

boost::asio::awaitable<Outcome> attempt(AppHandle app, Worker worker) {
  assert(app.account != nullptr);  // the lending sets it
  Account& a = *app.account;
  std::optional<Credentials> creds;
  if (is_guest(a)) {
    creds = machine_credentials(a);
    if (!creds) co_return Outcome{.reason = "no guest key yet"};
    auto reporting = guest_agent::report(a);
    auto reported = co_await std::move(reporting);
    if (!reported) {
      if (reported.error().status == 401) co_return Outcome{.kind = Outcome::Kind::Refused};
      co_return Outcome{.reason = reported.error().error.value_or(reported.error().detail)};
    }
  } else {
    auto reporting = report_device(a, *app.state, /*force=*/true);
    auto reported = co_await std::move(reporting);
    if (!reported) {
      if (reported.error().status == 401) co_return Outcome{.kind = Outcome::Kind::Refused};
      co_return Outcome{.reason = reported.error().error.value_or(reported.error().detail)};
    }
    creds = credentials(a);
    if (!creds) co_return Outcome{.kind = Outcome::Kind::Refused};
  }
  auto opening = open_path(creds->server, creds->token, std::string(kPath));
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (opened.error().status == 401) co_return Outcome{.kind = Outcome::Kind::Refused};
    co_return Outcome{.reason = std::move(opened.error().message)};
  }
  auto serving = serve(app, std::move(*opened), std::move(worker));
  auto served = co_await std::move(serving);
  if (served) co_return Outcome{.kind = Outcome::Kind::Welcomed};
  co_return Outcome{.reason = std::move(served.error())};
}

boost::asio::awaitable<void> run(AppHandle app, Worker worker) {
  assert(app.account != nullptr);  // the lending sets it
  Account& a = *app.account;
  rt::Clock::duration backoff = kFirstBackoff;
  for (;;) {
    set_link(a, LinkState::Connecting);
    auto attempting = attempt(app, worker);
    const Outcome outcome = co_await std::move(attempting);
    switch (outcome.kind) {
      case Outcome::Kind::Refused:
        if (!is_guest(a)) {
          logger()->info("account link: the server refused the session token");
          signed_out(a);
          co_return;
        }
        logger()->info("account link: the server refused the guest key");
        break;
      case Outcome::Kind::Welcomed:
        backoff = kFirstBackoff;
        break;
      case Outcome::Kind::Failed:
        logger()->info("account link: no link (error: {}, backoff: {} s)", outcome.reason,
                       std::chrono::duration<double>(backoff).count());
        break;
    }
    set_link(a, LinkState::Offline);
    // Wait out the back-off, or less when the network changes.
    const auto wait = with_jitter(backoff, app.clock->wall_now());
    auto sleeping = app.state->network_watch.sleep_or_change(*app.clock, wait);
    const bool moved = co_await std::move(sleeping);
    backoff = moved ? rt::Clock::duration(kFirstBackoff) : std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
  }
}

}  // namespace quillory::account::link
