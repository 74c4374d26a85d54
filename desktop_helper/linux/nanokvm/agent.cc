#include "desktop_helper/linux/nanokvm/agent.h"
#include "desktop_helper/linux/nanokvm/internal/agent.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/version.h"
#include "desktop_helper/linux/nanokvm/shot.h"
#include "desktop_helper/unix/machine.h"

namespace quillory_desktop_helper::linux::nanokvm::agent {

namespace wake_ns = quillory_core::wake;
using boost::asio::awaitable;

namespace {

// A copy of the member, JSON null when it is missing.
json::Value member_or_null(const json::Value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m ? *m : json::Value();
}

std::mutex& worker_mu() {  // a leaf
  static std::mutex m;
  return m;
}
Worker& worker_slot() {  // guarded by worker_mu()
  static Worker w;
  return w;
}

Worker current_worker() {
  std::lock_guard lock(worker_mu());
  return worker_slot() ? worker_slot() : Worker(worker);
}

std::string seconds_text(rt::Clock::duration d) {
  return fmt::format("{}s", std::chrono::duration<double>(d).count());
}

// Why a link ended, for the outcome of a link that never came online.
struct Ending {
  std::string reason = "the server closed the link";
};

// Every frame received or sent (and every send started) moves `last`.
awaitable<void> read_loop(const std::shared_ptr<Agent>& agent, ws::Connection& conn, rt::Sender<Command>& commands,
                          rt::Sender<std::string>& outgoing, bool& online, rt::Clock::time_point& last,
                          Ending& end) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto reading = conn.read();
    auto got = co_await std::move(reading);
    if (!got) {
      end.reason = got.error().closed ? "the server closed the link" : got.error().text;
      co_return;
    }
    last = agent->clock.now();
    if (!got->binary) handle(agent, got->data, commands, outgoing, online, ex);
  }
}

awaitable<void> write_loop(const std::shared_ptr<Agent>& agent, ws::Connection& conn,
                           rt::Receiver<std::string>& outgoing, rt::Clock::time_point& last, Ending& end) {
  while (auto frame = co_await outgoing.recv()) {
    last = agent->clock.now();
    auto sending = conn.send_text(*frame);
    auto sent = co_await std::move(sending);
    if (!sent) {
      end.reason = sent.error().text;
      co_return;
    }
    last = agent->clock.now();
  }
}

awaitable<void> silence_watch(const std::shared_ptr<Agent>& agent, const rt::Clock::time_point& last, Ending& end) {
  for (;;) {
    const auto due = last + kSilenceLimit;
    if (agent->clock.now() >= due) {
      end.reason = fmt::format("no frame from the server for {} s", kSilenceLimit.count());
      co_return;
    }
    co_await rt::sleep_until(agent->clock, due);
  }
}

awaitable<void> wake_later(json::Value frame) {
  auto job = [frame = std::move(frame)] { wake(frame); };
  co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

Command Command::from_frame(const json::Value& frame) {
  json::Value args = json::Value::object();
  if (frame.is_object()) {
    if (auto it = frame.find("args"); it != frame.end()) args = *it;
  }
  return Command{.id = text_member(frame, "id"),
                 .name = text_member(frame, "name"),
                 .agent = text_member(frame, "agent"),
                 .args = std::move(args)};
}

void set_worker(Worker w) {
  std::lock_guard lock(worker_mu());
  worker_slot() = std::move(w);
}

std::expected<const http::Client*, std::string> client() {
  static const http::Client shared({.user_agent = std::string("Quillory-KVM/") + quillory_base::kVersion,
                                    .tls = http::Tls::Verify,
                                    .connect_timeout = kConnectLimit});
  if (const auto& broken = shared.setup_error()) return std::unexpected(*broken);
  return &shared;
}

rt::Clock::duration with_jitter(rt::Clock::duration d) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const double r = std::generate_canonical<double, 53>(generator);
  const double secs = std::chrono::duration<double>(d).count();
  return std::chrono::duration_cast<rt::Clock::duration>(std::chrono::duration<double>(secs + secs * r * 0.25));
}

void set_consent(Agent& agent, const json::Value& device) {
  bool allow = false;
  if (device.is_object()) {
    if (auto it = device.find("allow_agent"); it != device.end() && it->is_boolean()) allow = it->get<bool>();
  }
  if (agent.allowed.exchange(allow) != allow) logger()->info("kvm agent: AI agent control changed allow={}", allow);
}

std::string reply(const Command& command, const std::expected<json::Value, std::string>& outcome) {
  json::Value frame = json::Value::object();
  if (outcome) {
    frame["data"] = *outcome;
  } else {
    logger()->info("kvm agent: the command failed command={} error={}", command.name, outcome.error());
    frame["error"] = outcome.error();
  }
  frame["id"] = command.id;
  frame["ok"] = outcome.has_value();
  frame["type"] = "result";
  return json::write(frame);
}

void handle(const std::shared_ptr<Agent>& agent, std::string_view text, rt::Sender<Command>& commands,
            rt::Sender<std::string>& outgoing, bool& online, const boost::asio::any_io_executor& ex) {
  auto parsed = json::parse(text);
  if (!parsed) {
    logger()->warn("kvm agent: a frame that is not JSON");
    return;
  }
  const json::Value& frame = *parsed;
  if (!frame.is_object()) return;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "welcome") {
    online = true;
    set_consent(*agent, member_or_null(frame, "device"));
    logger()->info("kvm agent: the link is online allow={}", agent->allowed.load());
  } else if (kind == "device") {
    set_consent(*agent, member_or_null(frame, "device"));
  } else if (kind == "command") {
    Command command = Command::from_frame(frame);
    auto offered = commands.try_send(std::move(command));
    if (!offered && offered.error() == rt::TrySendError::Full) {
      // Keys in alphabetical order, as every result frame.
      const json::Value busy = {{"error", kBusyText}, {"id", command.id}, {"ok", false}, {"type", "result"}};
      (void)outgoing.try_send(json::write(busy));  // a full outgoing queue drops it
    }
  } else if (kind == "wake") {
    // Left to the runtime: the wake is sent whatever becomes of the link that
    // asked for it (nothing of the link outlives it), it keeps only its frame,
    // and its send runs on the blocking pool, which no cancel stops.
    rt::spawn(ex, wake_later(frame), "kvm-wake").detach();
  }
}

awaitable<Outcome> serve(ws::Connection conn, std::shared_ptr<Agent> agent) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [out_tx, out_rx] = rt::Channel<std::string>::bounded(kOutgoing);
  auto [cmd_tx, cmd_rx] = rt::Channel<Command>::bounded(kCommands);
  auto working = current_worker()(agent, std::move(cmd_rx), rt::Sender<std::string>(out_tx));
  auto worker_task = rt::spawn(ex, std::move(working), "kvm-agent-worker");
  bool online = false;
  rt::Clock::time_point last = agent->clock.now();
  conn.on_control([&last, &clock = agent->clock] { last = clock.now(); });
  Ending end;

  // Reading, sending and the silence limit, until the first of them ends;
  // first_of starts its checks at a random one, so neither side has priority.
  std::vector<awaitable<void>> loops;
  loops.push_back(read_loop(agent, conn, cmd_tx, out_tx, online, last, end));
  loops.push_back(write_loop(agent, conn, out_rx, last, end));
  loops.push_back(silence_watch(agent, last, end));
  (void)co_await rt::first_of(std::move(loops));

  // The worker goes first, then the queues with what waited in them.
  worker_task = {};
  conn.on_control({});
  if (online) {
    logger()->info("kvm agent: the link closed");
    co_return Outcome{.kind = Outcome::Kind::Online, .status = 0, .error = {}};
  }
  co_return Outcome{.kind = Outcome::Kind::Failed, .error = std::move(end.reason)};
}

awaitable<Outcome> attempt(std::shared_ptr<Agent> agent, std::string server, std::string token) {
  auto http_client = client();
  if (!http_client) co_return Outcome{.error = http_client.error()};
  while (!server.empty() && server.back() == '/') server.pop_back();
  const std::string url = fmt::format("{}/v1/link", server);
  if (http::clear_text_beyond_loopback(url)) co_return Outcome{.error = std::string(http::kHttpsRequired)};
  std::vector<http::Header> headers;
  headers.push_back({"Authorization", "Bearer " + token, /*sensitive=*/true});
  headers.push_back({"x-quillory-version", quillory_base::kVersion});
  auto opening = ws::open(**http_client, url, std::move(headers), kRequestLimit);
  auto opened = co_await std::move(opening);
  if (!opened) {
    const auto& e = opened.error();
    if (e.status == 401 || e.status == 409) co_return Outcome{.kind = Outcome::Kind::Refused, .status = *e.status, .error = {}};
    if (e.status) co_return Outcome{.error = fmt::format("the server answered {} to the link request", *e.status)};
    if (e.bad_accept) co_return Outcome{.error = "the server sent a bad WebSocket accept key"};
    if (e.text == "timed out") co_return Outcome{.error = "the link request timed out"};
    co_return Outcome{.error = e.text};
  }
  auto serving = serve(std::move(*opened), std::move(agent));
  co_return co_await std::move(serving);
}

awaitable<void> run(std::shared_ptr<unix::Machine> machine, std::shared_ptr<Agent> agent) {
  rt::Clock::duration backoff = kFirstBackoff;
  for (;;) {
    auto enrolled = machine->enrollment();
    if (!enrolled) {
      co_await rt::sleep_for(agent->clock, kEnrolmentPoll);
      continue;
    }
    auto [server, token] = std::move(*enrolled);
    auto attempting = attempt(agent, std::move(server), std::move(token));
    const Outcome outcome = co_await std::move(attempting);
    rt::Clock::duration wait = backoff;
    switch (outcome.kind) {
      case Outcome::Kind::Refused:
        logger()->warn("kvm agent: the server refused the link status={}", outcome.status);
        wait = kRefusedWait;
        break;
      case Outcome::Kind::Online:
        backoff = kFirstBackoff;
        wait = kFirstBackoff;
        break;
      case Outcome::Kind::Failed:
        logger()->info("kvm agent: no link error={} backoff={}", outcome.error, seconds_text(backoff));
        backoff = std::min<rt::Clock::duration>(backoff * 2, kMaxBackoff);
        break;
    }
    agent->allowed.store(false);
    co_await rt::sleep_for(agent->clock, with_jitter(wait));
  }
}

std::vector<wake_ns::Mac> macs_of(const json::Value& frame) {
  std::vector<wake_ns::Mac> macs;
  auto list = member_or_null(frame, "macs");
  if (!list.is_array()) return macs;
  for (const auto& item : list) {
    if (macs.size() == kMaxMacs) break;
    if (!item.is_string()) continue;
    if (auto mac = wake_ns::parse_mac(item.get_ref<const std::string&>())) macs.push_back(*mac);
  }
  return macs;
}

std::vector<boost::asio::ip::address_v4> targets_of(const json::Value& frame) {
  std::vector<boost::asio::ip::address_v4> targets{boost::asio::ip::address_v4::broadcast()};
  auto list = member_or_null(frame, "broadcasts");
  if (!list.is_array()) return targets;
  std::size_t kept = 0;
  for (const auto& item : list) {
    if (kept == kMaxBroadcasts) break;
    if (!item.is_string()) continue;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(item.get_ref<const std::string&>(), ec);
    if (ec || address.is_loopback() || address.is_multicast() || address.is_unspecified()) continue;
    targets.push_back(address);
    ++kept;
  }
  return targets;
}

void wake(const json::Value& frame) {
  const auto macs = macs_of(frame);
  if (macs.empty()) return;
  const auto targets = targets_of(frame);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({boost::asio::ip::address_v4::any(), 0}, ec);
  if (ec) {
    logger()->warn("kvm agent: no socket for Wake-on-LAN error={}", ec.message());
    return;
  }
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::broadcast(true), ignored);
  std::size_t sent = 0;
  for (const auto& mac : macs) {
    const auto packet = wake_ns::magic_packet(mac);
    for (const auto& target : targets) {
      for (const std::uint16_t port : kWakePorts) {
        boost::system::error_code send_ec;
        socket.send_to(boost::asio::buffer(packet), {target, port}, 0, send_ec);
        if (!send_ec) ++sent;
      }
    }
  }
  logger()->info("kvm agent: Wake-on-LAN magic packets macs={} sent={}", macs.size(), sent);
}

std::optional<rt::Thread> spawn(std::shared_ptr<unix::Machine> machine, std::shared_ptr<local::Local> board,
                                Devices devices) {
  try {
    return rt::Thread("kvm-agent", [machine = std::move(machine), board = std::move(board),
                                      devices = std::move(devices)](std::stop_token stop) {
      std::optional<rt::Runtime> runtime;
      try {
        runtime.emplace(rt::RuntimeOptions{.worker_threads = 2, .name = "kvm-agt"});
      } catch (const std::exception& e) {
        logger()->error("kvm agent: no runtime error={}", e.what());
        return;
      }
      auto agent = std::make_shared<Agent>(shot::Screen::create(board), devices);
      auto link = rt::spawn(*runtime, run(machine, agent), "kvm-agent-link");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
    });
  } catch (const std::system_error& e) {
    logger()->error("kvm agent: no thread error={}", e.what());
    return std::nullopt;
  }
}

}  // namespace quillory_desktop_helper::linux::nanokvm::agent
