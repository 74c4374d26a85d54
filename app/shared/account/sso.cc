#include "app/shared/account/sso.h"

#include <array>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/shared/account/api.h"
#include "app/shared/account/session.h"
#include "app/shared/process/children.h"
#include "base/log/log.h"
#include "base/net/accept.h"
#include "base/net/form.h"
#include "base/net/http.h"
#include "base/rt/select.h"
#include "base/rt/task.h"
#include "base/rt/task_set.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/primitives.h"
#include "core/crypto/secret.h"

namespace quillory::account::sso {

namespace net = quillory_base::net;
namespace crypto = quillory_core::crypto;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Random bytes behind the verifier (43 characters) and the state (32).
constexpr std::size_t kVerifierBytes = 32;
constexpr std::size_t kStateBytes = 24;
constexpr std::string_view kNotFound = "404 Not Found";
constexpr std::string_view kNotFoundBody = "Not found";
constexpr std::string_view kBadRequest = "400 Bad Request";
constexpr std::string_view kOk = "200 OK";

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account"); }

std::string random_text(std::size_t bytes) {
  std::array<std::uint8_t, kVerifierBytes> raw{};
  const std::span<std::uint8_t> used(raw.data(), bytes);
  crypto::random_bytes(used);
  std::string out = text::base64url(used);
  crypto::secure_zero(raw);
  return out;
}

// Accepts until cancelled, each connection read by a reader of its own; the
// readers are this task's and end with it. The task shares the listener, so
// that a cancelled wait may go before the task has unwound. After a failure
// that leaves the listener as it was, it pauses on `clock` (net::kAcceptBackoff)
// and goes on; after any other it ends, and the wait has only its cancel and
// its deadline left.
asio::awaitable<void> accept_all(std::shared_ptr<tcp::acceptor> listener, rt::Sender<Arrival> to, rt::Clock& clock) {
  const auto ex = co_await asio::this_coro::executor;
  rt::TaskSet readers(ex);
  bool failing = false;  // the last accept failed with a passing error, and that was logged
  for (;;) {
    auto accepting = listener->async_accept(kTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && net::accept_error_passes(ec)) {
      if (!std::exchange(failing, true))
        logger()->warn("account: the SSO redirect receiver cannot accept, retrying (error: {})", ec.message());
      auto pausing = rt::sleep_for(clock, net::kAcceptBackoff);
      co_await std::move(pausing);
      continue;
    }
    if (ec) {
      logger()->warn("account: the SSO redirect receiver stopped accepting (error: {})", ec.message());
      co_return;
    }
    failing = false;
    readers.reap();
    readers.spawn(read_arrival(std::move(socket), to, clock), "sso-read");
  }
}

// Not a coroutine: the texts are made here, outside the caller's frame.
asio::awaitable<void> answer(Arrival& arrival, std::string_view status, std::string body, rt::Clock& clock) {
  return respond(std::move(arrival.socket), std::string(status), std::move(body), clock);
}

// What handling one arrival gives: the end of the wait, or none to go on.
using Outcome = std::optional<std::expected<json::Value, CmdError>>;

asio::awaitable<Outcome> handle(Account& a, Arrival arrival, const std::string& state,
                                const std::string& server, const std::string& verifier, rt::Clock& clock) {
  auto line = arrival.head ? request_target(*arrival.head) : std::nullopt;
  if (!line) {
    auto answering = answer(arrival, kNotFound, std::string(kNotFoundBody), clock);
    co_await std::move(answering);
    co_return std::nullopt;
  }
  const RequestKind kind = classify(line->first, line->second, state);
  if (std::holds_alternative<Other>(kind)) {
    auto answering = answer(arrival, kNotFound, std::string(kNotFoundBody), clock);
    co_await std::move(answering);
    co_return std::nullopt;
  }
  if (std::holds_alternative<WrongState>(kind)) {
    auto answering = answer(arrival, kBadRequest, page(kWrongStateText), clock);
    co_await std::move(answering);
    co_return std::nullopt;
  }
  if (const auto* failed = std::get_if<Failed>(&kind)) {
    auto answering = answer(arrival, kOk, page(failed->text), clock);
    co_await std::move(answering);
    a.run_hook(&Hooks::show_main_window);
    co_return std::unexpected(CmdError::local("The sign-in did not work: " + failed->text));
  }
  const auto& code = std::get<Code>(kind).code;
  json::Value body{{"code", code}, {"code_verifier", verifier}};
  auto exchanging = api::call(http::Method::Post, server, "/v1/auth/sso/token", std::nullopt, std::move(body));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) {
    auto answering = answer(arrival, kOk, page(exchanged.error().text()), clock);
    co_await std::move(answering);
    co_return std::unexpected(CmdError::from(exchanged.error()));
  }
  auto answering = answer(arrival, kOk, page(std::nullopt), clock);
  co_await std::move(answering);
  co_return std::move(*exchanged);
}

json::Value no_sso() { return json::Value{{"org", nullptr}, {"required", false}, {"sso", false}}; }

CmdError cannot_start(const std::string& why) { return CmdError::local("Cannot start the sign-in (" + why + ")."); }

}  // namespace

std::string new_verifier() { return random_text(kVerifierBytes); }
std::string new_state() { return random_text(kStateBytes); }

std::string challenge_of(std::string_view verifier) {
  const auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()});
  return text::base64url(digest);
}

std::expected<std::string, std::string> start_url(std::string_view server, std::string_view email,
                                                  std::string_view redirect, std::string_view challenge,
                                                  std::string_view state) {
  std::string_view base = server;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string address = std::string(base) + "/v1/auth/sso/start";
  auto parsed = boost::urls::parse_absolute_uri(address);
  if (!parsed || (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) ||
      !parsed->has_authority() || parsed->host().empty())
    return std::unexpected(std::string(kBadServerText));
  boost::urls::url url(*parsed);
  url.set_encoded_query(quillory_base::net::form_pairs({{"client", "app"},
                                                         {"email", email},
                                                         {"redirect_uri", redirect},
                                                         {"code_challenge", challenge},
                                                         {"state", state}}));
  return std::string(url.buffer());
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
  return process::spawn_background(process::Command("xdg-open").arg(url), "sso-browser");
}

CmdError cancelled() {
  CmdError e = CmdError::local(std::string(kCancelledText));
  e.error = std::string(kCancelledError);
  return e;
}

std::uint64_t Attempts::register_attempt(CancelSender cancel) {
  std::uint64_t number = 0;
  std::optional<Pending> older;
  {
    std::lock_guard lock(mu_);
    number = next_++;
    older = std::exchange(pending_, Pending{number, std::move(cancel)});
  }
  if (older) (void)older->cancel.send(true);
  return number;
}

void Attempts::clear_pending(std::uint64_t number) {
  std::optional<Pending> mine;  // its sender is dropped here, after the lock
  {
    std::lock_guard lock(mu_);
    if (pending_ && pending_->number == number) mine = std::exchange(pending_, std::nullopt);
  }
}

void Attempts::cancel() {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(pending_, std::nullopt);
  }
  if (taken) (void)taken->cancel.send(true);
}

asio::awaitable<std::expected<json::Value, CmdError>> wait(Account& a, tcp::acceptor listener_in,
                                                           CancelReceiver cancel, std::string state,
                                                           std::string server, std::string verifier,
                                                           rt::Clock& clock, rt::Clock::duration limit) {
  const auto deadline = clock.now() + limit;  // set once, never restarted
  auto [to, arrivals] = rt::Channel<Arrival>::bounded(kArrivalRoom);
  const auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(std::move(listener_in));
  rt::Task<void> acceptor = rt::spawn(ex, accept_all(listener, std::move(to), clock), "sso-accept");
  std::optional<std::expected<json::Value, CmdError>> result;
  bool accepting = true;  // false once the accepting task has gone: only cancel and deadline are left
  while (!result) {
    const std::array<rt::Ready, 2> sources{rt::Ready(cancel), accepting ? rt::Ready(arrivals) : rt::Ready()};
    auto waiting = rt::first_ready(sources, clock, deadline);
    auto which = co_await std::move(waiting);
    if (!which) {
      result = std::unexpected(CmdError::local(std::string(kTooLongText)));
    } else if (*which == 0) {
      result = std::unexpected(cancelled());
    } else if (auto arrival = arrivals.try_recv()) {
      auto handling = handle(a, std::move(*arrival), state, server, verifier, clock);
      result = co_await std::move(handling);
    } else {
      accepting = arrival.error() != rt::TryRecvError::Closed;
    }
  }
  // The listener stops here: the redirect address answers no more, and
  // arrivals still queued are dropped with their connections.
  auto stopping = acceptor.stop();
  (void)co_await std::move(stopping);
  boost::system::error_code ignored;
  listener->close(ignored);
  arrivals.close();
  co_return std::move(*result);
}

asio::awaitable<std::expected<json::Value, CmdError>> discover(std::string server, std::string email) {
  json::Value body{{"email", std::string(text::trim(email))}};
  auto asking = api::call(http::Method::Post, effective_server(server), "/v1/auth/sso/discover", std::nullopt,
                          std::move(body));
  auto found = co_await std::move(asking);
  if (found) co_return std::move(*found);
  if (found.error().status() == 404) co_return no_sso();
  co_return std::unexpected(CmdError::from(found.error()));
}

asio::awaitable<std::expected<Status, CmdError>> login(Account& a, Attempts& attempts, state::AppState& app,
                                                       std::string server_arg, std::string email_arg,
                                                       rt::Clock& clock, rt::Clock::duration limit) {
  // The server, and a listener on loopback only.
  const std::string server = effective_server(server_arg);
  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(cannot_start(ec.message()));
  const auto local = listener.local_endpoint(ec);
  if (ec) co_return std::unexpected(cannot_start(ec.message()));

  // The proof key and the start address.
  const std::string verifier = new_verifier();
  const std::string state = new_state();
  const std::string redirect = "http://127.0.0.1:" + std::to_string(local.port()) + "/sso";
  auto url = start_url(server, text::trim(email_arg), redirect, challenge_of(verifier), state);
  if (!url) co_return std::unexpected(CmdError::local(url.error()));
  // The browser shows the server's sign-in, so the same rule as for every
  // account call: no clear text beyond loopback.
  if (quillory_base::net::http::clear_text_beyond_loopback(*url))
    co_return std::unexpected(CmdError::from(api::TransportError{std::string(api::kHttpsRequired)}));

  // The attempt registered (an older one ends), then the browser.
  auto [cancel_tx, cancel_rx] = rt::Oneshot<bool>::make();
  const std::uint64_t number = attempts.register_attempt(std::move(cancel_tx));
  if (auto opened = open_in_browser(*url); !opened) {
    attempts.clear_pending(number);
    co_return std::unexpected(CmdError::local("Cannot open the browser (" + opened.error() + ")."));
  }
  logger()->info("account: the SSO sign-in waits for the browser (port: {})", local.port());

  auto waiting = wait(a, std::move(listener), std::move(cancel_rx), state, server, verifier, clock, limit);
  auto answer = co_await std::move(waiting);
  attempts.clear_pending(number);
  if (!answer) {
    logger()->info("account: the SSO sign-in did not finish (error: {})", answer.error().detail);
    co_return std::unexpected(std::move(answer.error()));
  }
  a.run_hook(&Hooks::show_main_window);
  auto signing_in = signed_in(a, app, server, std::move(*answer));
  co_return co_await std::move(signing_in);
}

}  // namespace quillory::account::sso
