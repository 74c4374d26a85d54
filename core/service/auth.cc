#include "core/service/auth.h"

#include <utility>

#include "base/rt/recv_within.h"
#include "base/short_names.h"
#include "core/crypto/secret.h"
#include "core/service/dec.h"
#include "core/service/internal/frames.h"

namespace quillory_core::service::auth {
namespace {

namespace cpace = v6::cpace;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void wipe(std::string& s) {
  crypto::secure_zero({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
  s.clear();
}

// A secret string that is wiped when it goes out of scope.
struct WipedString {
  explicit WipedString(std::string s) : text(std::move(s)) {}
  std::string text;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { wipe(text); }
};

// Encodes before returning, so the caller's message need not outlive the send.
// Coroutines here build frames into named locals before awaiting a send: g++ 12
// destroys class temporaries of a co_await expression twice.
asio::awaitable<SendResult> send_message(Transport& t, const Message& m) { return t.send(internal::message_frame(m)); }

// The host's view of one viewer payload (an ended queue is nothing).
ClientAuth classify_client(const std::optional<Frame>& payload) {
  if (!payload) return Closed{};
  auto m = dec(*payload);
  if (!m) return Closed{};
  if (auto* a = std::get_if<msg::Auth>(&*m)) return Auth{std::move(a->text)};
  if (std::holds_alternative<msg::PakeSkip>(*m)) return Skip{};
  // A viewer that says goodbye has left: nobody is there to admit.
  if (std::holds_alternative<msg::Bye>(*m)) return Closed{};
  if (auto* p = std::get_if<msg::PakeStart>(&*m)) {
    auto req = pake_request(p->kind, std::move(p->link), p->ya);
    if (req) return std::move(*req);
  }
  return Unexpected{};
}

// What ended the host's wait for PakeConfirm.
struct ConfirmWait {
  PakeOutcome outcome = PakeOutcome::Failed;
  std::optional<std::vector<std::uint8_t>> tag;  // the tag of a PakeConfirm
};

// Receives until a PakeConfirm arrives, skipping Pings, up to `deadline`.
asio::awaitable<ConfirmWait> await_confirm(Transport& t, rt::Clock& clock, rt::Clock::time_point deadline) {
  for (;;) {
    if (clock.now() >= deadline) co_return ConfirmWait{};
    auto got = co_await rt::recv_within(clock, deadline, t);
    if (!got) co_return ConfirmWait{};
    if (!*got) co_return ConfirmWait{PakeOutcome::Closed, std::nullopt};
    auto m = dec(**got);
    if (!m) co_return ConfirmWait{};
    if (std::holds_alternative<msg::Ping>(*m)) continue;
    auto* confirm = std::get_if<msg::PakeConfirm>(&*m);
    if (confirm == nullptr) co_return ConfirmWait{};
    co_return ConfirmWait{PakeOutcome::Failed, std::move(confirm->tag)};
  }
}

}  // namespace

std::string pake_secret(SecretKind kind, std::string_view text) {
  switch (kind) {
    case SecretKind::Otp: return v6::normalize_otp(text);
    case SecretKind::Permanent: return std::string(text);
    case SecretKind::Link: return v6::link_prs(text);
  }
  return std::string(text);
}

// ---- host ----

asio::awaitable<SendResult> need_password(Transport& t) { return send_message(t, msg::NeedPassword{}); }

asio::awaitable<SendResult> need_secret(Transport& t, std::vector<SecretKind> kinds) {
  return send_message(t, msg::NeedSecret{std::move(kinds)});
}

asio::awaitable<std::optional<FirstAuth>> recv_first_auth(Transport& t) {
  auto payload = co_await t.recv();
  auto seen = classify_client(payload);
  if (auto* a = std::get_if<Auth>(&seen)) co_return FirstAuth{std::move(*a)};
  if (auto* r = std::get_if<PakeRequest>(&seen)) co_return FirstAuth{std::move(*r)};
  if (std::holds_alternative<Skip>(seen)) co_return FirstAuth{Skip{}};
  co_return std::nullopt;
}

asio::awaitable<ClientAuth> recv_client_auth(Transport& t) {
  auto payload = co_await t.recv();
  co_return classify_client(payload);
}

std::optional<PakeRequest> pake_request(SecretKind kind, std::string link, std::span<const std::uint8_t> ya) {
  if (ya.size() != kShareBytes) return std::nullopt;
  PakeRequest r{std::move(link), {}, kind};
  std::copy(ya.begin(), ya.end(), r.ya.begin());
  return r;
}

asio::awaitable<PakeOutcome> host_pake(Transport& t, PakeRequest request, std::optional<std::string> secret,
                                       rt::Clock& clock) {
  // Copied, not moved: a moved-from short string keeps its bytes in place.
  WipedString prs{secret ? *secret : std::string()};
  if (secret) wipe(*secret);
  const bool real_secret = secret.has_value();
  const auto sid = t.pake_sid();
  if (!sid) co_return PakeOutcome::Failed;
  if (!real_secret) {
    crypto::SecretBytes<kDecoySecretBytes> decoy;
    crypto::random_bytes(decoy.span());
    prs.text.assign(reinterpret_cast<const char*>(decoy.data()), decoy.size());
  }
  const auto ci = v6::pake_ci(request.kind, request.link);
  auto answer = cpace::respond(bytes_of(prs.text), ci, *sid, request.ya);
  if (!answer) co_return PakeOutcome::Failed;

  Frame reply = internal::message_frame(
      msg::PakeReply{{answer->yb.begin(), answer->yb.end()}, {answer->tb.begin(), answer->tb.end()}});
  const auto sent = co_await t.send(std::move(reply));
  if (!sent) co_return PakeOutcome::Closed;

  const auto deadline = clock.now() + kConfirmWait;  // fixed once: Pings do not move it
  const ConfirmWait wait = co_await await_confirm(t, clock, deadline);
  if (!wait.tag) co_return wait.outcome;
  if (!real_secret || !cpace::tag_ok(*answer, *wait.tag)) co_return PakeOutcome::Failed;
  t.rekey(answer->isk);
  co_return PakeOutcome::Verified;
}

// ---- viewer ----

asio::awaitable<std::expected<ClientPake, ConnError>> send_pake_start(Transport& t, SecretKind kind,
                                                                     std::string secret, std::string link) {
  WipedString typed{secret};
  wipe(secret);
  const auto sid = t.pake_sid();
  if (!sid) co_return std::unexpected(ConnError::of(connection::ConnErrorKind::IncompatibleVersion));
  WipedString prs{pake_secret(kind, typed.text)};
  const auto ci = v6::pake_ci(kind, link);
  auto initiator = cpace::Initiator::start(bytes_of(prs.text), ci, *sid);
  Frame start = internal::message_frame(msg::PakeStart{kind, std::move(link), {initiator.ya().begin(), initiator.ya().end()}});
  const auto sent = co_await t.send(std::move(start));
  if (!sent) co_return std::unexpected(sent.error());
  co_return ClientPake(t, std::move(initiator));
}

asio::awaitable<std::expected<bool, ConnError>> ClientPake::finish(Point yb, std::vector<std::uint8_t> tag) && {
  return finish_exchange(std::move(*this), yb, std::move(tag));
}

asio::awaitable<std::expected<bool, ConnError>> ClientPake::finish_exchange(ClientPake pake, Point yb,
                                                                           std::vector<std::uint8_t> tag) {
  Transport& t = *pake.transport_;
  auto done = std::move(pake.initiator_).finish(yb, tag);
  if (!done) {
    // Tell the host at once instead of letting it wait out its deadline.
    Frame empty = internal::message_frame(msg::PakeConfirm{});
    const auto sent = co_await t.send(std::move(empty));
    if (!sent) co_return std::unexpected(sent.error());
    co_return false;
  }
  Frame confirm = internal::message_frame(msg::PakeConfirm{{done->ta.begin(), done->ta.end()}});
  const crypto::SecretBytes<64> isk = done->isk;
  const auto sent = co_await t.send_then_rekey(std::move(confirm), isk);
  if (!sent) co_return std::unexpected(sent.error());
  co_return true;
}

asio::awaitable<SendResult> send_pake_skip(Transport& t) { return send_message(t, msg::PakeSkip{}); }

asio::awaitable<HostAuth> recv_host_auth(Transport& t) {
  auto payload = co_await t.recv();
  co_return host_reply(payload ? dec(*payload) : std::nullopt);
}

HostAuth host_reply(std::optional<Message> m) {
  if (!m) return Closed{};
  if (std::holds_alternative<msg::Ok>(*m)) return Ok{};
  if (std::holds_alternative<msg::Denied>(*m)) return Denied{};
  if (std::holds_alternative<msg::NeedPassword>(*m)) return NeedPassword{};
  if (auto* s = std::get_if<msg::NeedSecret>(&*m)) return NeedSecret{std::move(s->kinds)};
  if (auto* r = std::get_if<msg::PakeReply>(&*m); r != nullptr && r->yb.size() == kShareBytes) {
    PakeReply out;
    std::copy(r->yb.begin(), r->yb.end(), out.yb.begin());
    out.tag = std::move(r->tag);
    return out;
  }
  return Unexpected{};
}

}  // namespace quillory_core::service::auth
