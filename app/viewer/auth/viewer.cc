#include "app/viewer/auth/viewer.h"

#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/shared/state/state.h"
#include "base/compiler_bugs.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/secret.h"
#include "core/service/auth.h"
#include "core/service/message.h"
#include "core/v6/pake.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::auth {
namespace {

namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
using quillory_base::rt::OneshotError;
using quillory_base::rt::OneshotReceiver;
using quillory_core::service::Frame;
using quillory_core::service::SendResult;
using quillory_core::service::Transport;
using quillory_core::v6::SecretKind;
using quillory_core::v6::looks_like_otp;

// A one-time password shorter than this is not worth a second try as the
// permanent one: permanent passwords are at least this long.
constexpr std::size_t kPermanentRetryMinChars = 8;

std::string error_text(const quillory_core::connection::ConnError& e) { return quillory_core::connection::to_string(e); }

bool old_protocol(const HostSession& host) { return host.protocol <= 5; }

// The first password the old protocol may send: a saved one only to a host
// whose key was checked.
std::string first_auth_text(const HostSession& host, InitialPassword initial) {
  if (initial.saved && !host.host_key_checked) return {};
  return std::move(initial.text);
}

asio::awaitable<SendResult> send_auth(Transport& t, std::string text) {
  const std::string json = quillory_core::service::to_json(quillory_core::service::Message{msg::Auth{std::move(text)}});
  co_return co_await t.send(Frame(json.begin(), json.end()));
}

SecretKind guessed_kind(std::string_view password) {
  return looks_like_otp(password) ? SecretKind::Otp : SecretKind::Permanent;
}

bool offers(const std::vector<SecretKind>& kinds, SecretKind k) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// The kind of a typed password, from what the host offered last.
SecretKind typed_kind(const std::vector<SecretKind>& offered, std::string_view password) {
  const bool otp = offers(offered, SecretKind::Otp);
  const bool permanent = offers(offered, SecretKind::Permanent);
  if (permanent && !otp) return SecretKind::Permanent;
  if (otp && !permanent) return SecretKind::Otp;
  return guessed_kind(password);
}

bool retry_as_permanent(SecretKind kind, const std::vector<SecretKind>& offered, std::string_view password) {
  return kind == SecretKind::Otp && offers(offered, SecretKind::Permanent) &&
         quillory_base::text::count_scalars(password) >= kPermanentRetryMinChars;
}

// Wipes a password that this code copied before its memory goes.
void wipe(std::string& s) {
  quillory_core::crypto::secure_zero({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
  s.clear();
}

struct Attempt {
  Attempt(std::string p, SecretKind k) : password(std::move(p)), kind(k) {}
  Attempt(Attempt&&) noexcept = default;
  Attempt& operator=(Attempt&&) noexcept = default;
  ~Attempt() { wipe(password); }
  std::string password;
  SecretKind kind{};
};

// The open prompt; withdrawn when replaced or when the authentication ends.
class OpenPrompt {
 public:
  explicit OpenPrompt(Prompter& prompter) : prompter_(&prompter) {}
  OpenPrompt(const OpenPrompt&) = delete;
  OpenPrompt& operator=(const OpenPrompt&) = delete;
  ~OpenPrompt() { cancel(); }

  void open(std::string_view label) {
    cancel();
    auto [id, rx] = prompter_->open(label);
    id_ = id;
    rx_ = std::move(rx);
  }
  void cancel() {
    if (id_) prompter_->cancel(*std::exchange(id_, std::nullopt));
  }
  // The prompt has been answered (or its channel closed): it is no longer open.
  void answered() { id_.reset(); }
  bool is_open() const { return id_.has_value(); }
  OneshotReceiver<PasswordReply>& rx() { return rx_; }

 private:
  Prompter* prompter_;
  std::optional<std::uint64_t> id_;
  OneshotReceiver<PasswordReply> rx_;
};

// The user's answer: a password, or none for a cancel or a closed channel.
struct Answer {
  std::optional<std::string> password;
};
using Event = std::variant<sa::HostAuth, Answer>;

Answer answer_of(std::expected<PasswordReply, OneshotError> r) {
  if (!r) return {};
  return {std::move(*r)};
}

// What waits for the next event: the open prompt, and a host message that
// arrived together with an answer and is handled after it.
struct Waiting {
  explicit Waiting(Prompter& prompter) : prompt(prompter) {}
  OpenPrompt prompt;
  std::optional<sa::HostAuth> held;
};

// The host's next message, or the prompt's answer while one is open; the
// answer first when both are ready. Both receives run in one group that
// hands back every result that came in, so a message that completes in the
// same moment as the answer is kept, not dropped with the loser of the race.
asio::awaitable<Event> next_event(Transport& t, Waiting& w) {
  if (w.prompt.is_open()) {
    if (auto ready = w.prompt.rx().try_recv(); ready || ready.error() == OneshotError::Closed) {
      w.prompt.answered();
      co_return Event{answer_of(std::move(ready))};
    }
  }
  if (w.held) co_return Event{*std::exchange(w.held, std::nullopt)};
  if (!w.prompt.is_open()) {
    // Awaited in its own statement: g++ 12 mishandles a co_await inside braces.
    auto message = co_await sa::recv_host_auth(t);
    co_return Event{std::move(message)};
  }
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, sa::recv_host_auth(t), asio::deferred),
                                                       asio::co_spawn(ex, w.prompt.rx().recv(), asio::deferred));
  auto [order, host_error, host, answer_error, answer] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  if (!answer_error) {
    if (!host_error) w.held = std::move(host);
    w.prompt.answered();
    co_return Event{answer_of(std::move(answer))};
  }
  if (host_error) std::rethrow_exception(host_error);
  co_return Event{std::move(host)};
}

asio::awaitable<ClientOutcome> client_old_protocol(Transport& t, HostSession host, std::string label,
                                                   InitialPassword initial, Prompter& prompter) {
  Waiting w(prompter);
  OpenPrompt& prompt = w.prompt;
  std::optional<std::string> typed;
  if (auto sent = co_await send_auth(t, first_auth_text(host, std::move(initial))); !sent)
    co_return Failed{error_text(sent.error())};
  for (;;) {
    Event ev = co_await next_event(t, w);
    if (auto* a = std::get_if<Answer>(&ev)) {
      if (!a->password) co_return Denied{};
      typed = *a->password;
      if (auto sent = co_await send_auth(t, std::move(*a->password)); !sent) co_return Failed{error_text(sent.error())};
      continue;
    }
    auto& reply = std::get<sa::HostAuth>(ev);
    if (std::holds_alternative<sa::Ok>(reply)) co_return Accepted{std::move(typed)};
    if (std::holds_alternative<sa::Denied>(reply) || std::holds_alternative<sa::Closed>(reply)) co_return Denied{};
    if (std::holds_alternative<sa::NeedPassword>(reply)) prompt.open(label);
  }
}

// The protocol-6 conversation: the exchange in flight and the one retry.
class Exchange {
 public:
  explicit Exchange(Transport& t) : t_(&t) {}

  // Sends PakeStart of `kind`; remembers the attempt when `remember`.
  asio::awaitable<std::optional<std::string>> start(std::string password, SecretKind kind, std::string link,
                                                    bool remember) {
    if (remember) last_ = Attempt{password, kind};
    auto pake = co_await sa::send_pake_start(*t_, kind, std::move(password), std::move(link));
    if (!pake) co_return error_text(pake.error());
    pake_.emplace(std::move(*pake));
    co_return std::nullopt;
  }

  // Answers the host's reply; an error text ends the authentication.
  asio::awaitable<std::optional<std::string>> finish(sa::PakeReply reply) {
    if (!pake_) co_return std::nullopt;  // no exchange of ours in flight: ignored
    auto pake = std::move(*pake_);
    pake_.reset();
    auto done = co_await std::move(pake).finish(reply.yb, std::move(reply.tag));
    if (!done) co_return error_text(done.error());
    if (*done) last_.reset();
    co_return std::nullopt;
  }

  // Takes and forgets the last attempt.
  std::optional<Attempt> take_last() { return std::exchange(last_, std::nullopt); }

 private:
  Transport* t_;
  std::optional<sa::ClientPake> pake_;
  std::optional<Attempt> last_;
};

asio::awaitable<ClientOutcome> client_current_protocol(Transport& t, std::string label, InitialPassword initial,
                                                       std::optional<std::string> link_id, Prompter& prompter) {
  Waiting w(prompter);
  OpenPrompt& prompt = w.prompt;
  Exchange exchange(t);
  std::vector<SecretKind> offered;
  std::optional<std::string> typed;
  if (initial.text.empty()) {
    if (auto sent = co_await sa::send_pake_skip(t); !sent) co_return Failed{error_text(sent.error())};
  } else if (link_id) {
    if (auto e = co_await exchange.start(std::move(initial.text), SecretKind::Link, std::move(*link_id), false))
      co_return Failed{std::move(*e)};
  } else {
    const SecretKind kind = guessed_kind(initial.text);
    if (auto e = co_await exchange.start(std::move(initial.text), kind, "", true)) co_return Failed{std::move(*e)};
  }
  for (;;) {
    Event ev = co_await next_event(t, w);
    if (auto* a = std::get_if<Answer>(&ev)) {
      if (!a->password) co_return Denied{};
      typed = *a->password;
      const SecretKind kind = typed_kind(offered, *a->password);
      if (auto e = co_await exchange.start(std::move(*a->password), kind, "", true)) co_return Failed{std::move(*e)};
      continue;
    }
    auto& reply = std::get<sa::HostAuth>(ev);
    if (std::holds_alternative<sa::Ok>(reply)) co_return Accepted{std::move(typed)};
    if (std::holds_alternative<sa::Denied>(reply) || std::holds_alternative<sa::Closed>(reply)) co_return Denied{};
    if (auto* r = std::get_if<sa::PakeReply>(&reply)) {
      if (auto e = co_await exchange.finish(std::move(*r))) co_return Failed{std::move(*e)};
      continue;
    }
    const bool need_secret = std::holds_alternative<sa::NeedSecret>(reply);
    if (!need_secret && !std::holds_alternative<sa::NeedPassword>(reply)) continue;  // unexpected: ignored
    if (need_secret) offered = std::get<sa::NeedSecret>(reply).kinds;
    if (auto last = exchange.take_last(); last && retry_as_permanent(last->kind, offered, last->password)) {
      if (auto e = co_await exchange.start(std::move(last->password), SecretKind::Permanent, "", false))
        co_return Failed{std::move(*e)};
      continue;
    }
    typed.reset();
    prompt.open(label);
  }
}

}  // namespace

Prompter app_prompter(shell::App& app, state::AppState& st) {
  return Prompter{
      .open = [&app, &st](std::string_view peer) {
        return open_pw_prompt(app, st.password_prompts_mu, st.password_prompts, st.next_password_prompt_id, peer);
      },
      .cancel =
          [&st](std::uint64_t id) {
            std::optional<quillory_base::rt::OneshotSender<PasswordReply>> dropped;
            std::lock_guard lock(st.password_prompts_mu);
            auto node = st.password_prompts.extract(id);
            if (!node.empty()) dropped.emplace(std::move(node.mapped()));
          },
  };
}

asio::awaitable<ClientOutcome> client_authenticate(Transport& t, HostSession host, std::string label,
                                                   InitialPassword initial, std::optional<std::string> link_id,
                                                   Prompter prompter) {
  if (old_protocol(host)) co_return co_await client_old_protocol(t, host, std::move(label), std::move(initial), prompter);
  co_return co_await client_current_protocol(t, std::move(label), std::move(initial), std::move(link_id), prompter);
}

asio::awaitable<OnceOutcome> authenticate_once(Transport& t, HostSession host, InitialPassword initial) {
  Exchange exchange(t);
  if (old_protocol(host)) {
    if (auto sent = co_await send_auth(t, first_auth_text(host, std::move(initial))); !sent)
      co_return Failed{error_text(sent.error())};
  } else if (initial.text.empty()) {
    if (auto sent = co_await sa::send_pake_skip(t); !sent) co_return Failed{error_text(sent.error())};
  } else {
    const SecretKind kind = guessed_kind(initial.text);
    if (auto e = co_await exchange.start(std::move(initial.text), kind, "", true)) co_return Failed{std::move(*e)};
  }
  for (;;) {
    auto reply = co_await sa::recv_host_auth(t);
    if (std::holds_alternative<sa::Ok>(reply)) co_return Authenticated{};
    if (std::holds_alternative<sa::Denied>(reply) || std::holds_alternative<sa::Closed>(reply)) co_return Denied{};
    if (std::holds_alternative<sa::NeedPassword>(reply)) co_return NeedsPassword{};
    if (auto* s = std::get_if<sa::NeedSecret>(&reply)) {
      if (old_protocol(host)) continue;  // not a message of the old protocol: ignored
      auto last = exchange.take_last();
      if (!last || !retry_as_permanent(last->kind, s->kinds, last->password)) co_return NeedsPassword{};
      if (auto e = co_await exchange.start(std::move(last->password), SecretKind::Permanent, "", false))
        co_return Failed{std::move(*e)};
      continue;
    }
    if (auto* r = std::get_if<sa::PakeReply>(&reply)) {
      if (auto e = co_await exchange.finish(std::move(*r))) co_return Failed{std::move(*e)};
    }
  }
}

}  // namespace quillory::auth
QUILLORY_GCC12_COROUTINE_FRAMES_END
