#include "core/service/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/rt/rt.h"
#include "base/rt/test_support.h"
#include "base/short_names.h"
#include "core/service/dec.h"
#include "core/service/internal/frames.h"
#include "core/service/session_pair_test_support.h"
#include "core/service/test_support.h"

namespace quillory_core::service::auth {
namespace {

using namespace std::chrono_literals;
using test_support::frame_of;
using test_support::SessionPair;

// The host's side up to its verdict: first message, exchange, then Ok when verified.
asio::awaitable<PakeOutcome> host_flow(Transport& t, std::optional<std::string> secret, rt::Clock& clock) {
  auto first = co_await recv_first_auth(t);
  if (!first || !std::holds_alternative<PakeRequest>(*first)) co_return PakeOutcome::Closed;
  PakeRequest req = std::get<PakeRequest>(*first);
  const auto outcome = co_await host_pake(t, std::move(req), std::move(secret), clock);
  if (outcome == PakeOutcome::Verified) {
    Frame ok = frame_of(msg::Ok{});
    (void)co_await t.send(std::move(ok));
  }
  co_return outcome;
}

// The viewer's side up to its own verdict (true: verified and re-keyed).
asio::awaitable<std::expected<bool, ConnError>> viewer_flow(Transport& t, SecretKind kind, std::string typed,
                                                          std::string link) {
  auto pake = co_await send_pake_start(t, kind, std::move(typed), std::move(link));
  if (!pake) co_return std::unexpected(pake.error());
  auto reply = co_await recv_host_auth(t);
  auto* r = std::get_if<PakeReply>(&reply);
  if (r == nullptr) co_return std::unexpected(ConnError::of(connection::ConnErrorKind::Io));
  std::vector<std::uint8_t> tag = r->tag;
  const auto done = co_await std::move(*pake).finish(r->yb, std::move(tag));
  co_return done;
}

class PasswordStep : public test_support::SessionPairTest {
 protected:
  // Runs the whole step; the host holds `host_secret` (already prepared).
  std::pair<PakeOutcome, std::expected<bool, ConnError>> step(SecretKind kind, std::optional<std::string> host_secret,
                                                             std::string typed, std::string link = "") {
    auto host = rt::spawn(runtime, host_flow(*pair.host, std::move(host_secret), clock), "host");
    auto viewer = run(viewer_flow(*pair.viewer, kind, std::move(typed), std::move(link)));
    return {host.block(), viewer};
  }
};

struct KindCase {
  SecretKind kind;
  std::string host_text;  // what the host holds, before preparation
  std::string typed;      // what the viewer enters
  std::string link;
};

class PasswordStepKinds : public PasswordStep, public ::testing::WithParamInterface<KindCase> {};

TEST_P(PasswordStepKinds, VerifiesOnBothSidesAndBothEndsRekey) {
  const auto& c = GetParam();
  const crypto::Session viewer_before = pair.viewer->keys();
  const crypto::Session host_before = pair.host->keys();

  auto [host, viewer] = step(c.kind, pake_secret(c.kind, c.host_text), c.typed, c.link);
  EXPECT_EQ(host, PakeOutcome::Verified);
  ASSERT_TRUE(viewer.has_value());
  EXPECT_TRUE(*viewer);
  EXPECT_FALSE(pair.viewer->pake_sid());
  EXPECT_FALSE(pair.host->pake_sid());

  // Ok arrives at the viewer under its new keys; the old ones cannot open it.
  EXPECT_EQ(run(recv_host_auth(*pair.viewer)), HostAuth{Ok{}});
  auto ok = pair.host->sent().back();
  EXPECT_EQ(dec(ok.plain), Message{msg::Ok{}});
  EXPECT_EQ(viewer_before.open_in_place(ok.counter, ok.sealed), std::unexpected(crypto::CryptoError::DecryptionFailed));

  // The viewer's next message goes under its new keys too.
  ASSERT_TRUE(run(pair.viewer->send(frame_of(msg::Ping{}))));
  auto ping = pair.viewer->sent().back();
  EXPECT_EQ(host_before.open_in_place(ping.counter, ping.sealed), std::unexpected(crypto::CryptoError::DecryptionFailed));
  EXPECT_EQ(dec(*run(pair.host->recv())), Message{msg::Ping{}});
  EXPECT_EQ(pair.host->dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PasswordStepKinds,
    ::testing::Values(KindCase{SecretKind::Otp, "abcd2345", "ABCD-2345", ""},
                      KindCase{SecretKind::Otp, "abcd2345", " abcd 2345\t", ""},
                      KindCase{SecretKind::Permanent, "Correct Horse-1", "Correct Horse-1", ""},
                      KindCase{SecretKind::Link, "s3cret-link", "s3cret-link", "room 7"}));

TEST_F(PasswordStep, ConfirmationSealedWithOldKeysIsTheLastUnderThem) {
  auto [host, viewer] = step(SecretKind::Otp, pake_secret(SecretKind::Otp, "abcd2345"), "abcd2345");
  ASSERT_EQ(host, PakeOutcome::Verified);
  const auto sent = pair.viewer->sent();
  ASSERT_EQ(sent.size(), 2u);  // PakeStart, PakeConfirm
  auto confirm = dec(sent[1].plain);
  ASSERT_TRUE(confirm && std::holds_alternative<msg::PakeConfirm>(*confirm));
  EXPECT_EQ(std::get<msg::PakeConfirm>(*confirm).tag.size(), 64u);
}

TEST_F(PasswordStep, OldKeyDatagramOpensAtHostOnlyDuringGrace) {
  const crypto::Session viewer_before = pair.viewer->keys();
  auto [host, viewer] = step(SecretKind::Permanent, "pw", "pw");
  ASSERT_EQ(host, PakeOutcome::Verified);

  // A datagram the viewer sealed before its switch, arriving late.
  clock.advance(4900ms);
  EXPECT_TRUE(pair.viewer->deliver_to_peer(viewer_before, 1000, frame_of(msg::Ping{})));
  clock.advance(200ms);
  EXPECT_FALSE(pair.viewer->deliver_to_peer(viewer_before, 1001, frame_of(msg::Ping{})));
}

TEST_F(PasswordStep, WrongPasswordFailsAtOnceAfterEmptyConfirm) {
  const auto viewer_sid = pair.viewer->pake_sid();
  auto [host, viewer] = step(SecretKind::Otp, pake_secret(SecretKind::Otp, "abcd2345"), "abcd2346");
  // The host ended without any time passing: the empty confirmation ended its wait.
  EXPECT_EQ(host, PakeOutcome::Failed);
  ASSERT_TRUE(viewer.has_value());
  EXPECT_FALSE(*viewer);
  const auto last = pair.viewer->sent().back();
  EXPECT_EQ(std::string(last.plain.begin(), last.plain.end()), R"({"PakeConfirm":{"tag":[]}})");
  // Neither end re-keyed.
  EXPECT_EQ(pair.viewer->pake_sid(), viewer_sid);
  EXPECT_EQ(pair.host->pake_sid(), viewer_sid);
}

// What a datagram shows on the wire: its message and the sizes of its fields.
// (The JSON length varies with the random values themselves, in every case.)
std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> wire_shape(const std::vector<test_support::Datagram>& ds) {
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> out;
  for (const auto& d : ds) {
    auto m = dec(d.plain);
    std::size_t a = 0, b = 0;
    if (auto* r = m ? std::get_if<msg::PakeReply>(&*m) : nullptr) a = r->yb.size(), b = r->tag.size();
    if (auto* r = m ? std::get_if<msg::PakeStart>(&*m) : nullptr) a = r->ya.size();
    if (auto* r = m ? std::get_if<msg::PakeConfirm>(&*m) : nullptr) b = r->tag.size();
    out.emplace_back(m ? m->index() : 99, a, b);
  }
  return out;
}

TEST_F(PasswordStep, MissingSecretCannotBeToldFromWrongOne) {
  auto wrong = SessionPair::v6(clock);
  auto h1 = rt::spawn(runtime, host_flow(*wrong.host, std::string("the real one"), clock), "host");
  auto v1 = run(viewer_flow(*wrong.viewer, SecretKind::Permanent, "a guess", ""));

  auto missing = SessionPair::v6(clock);
  auto h2 = rt::spawn(runtime, host_flow(*missing.host, std::nullopt, clock), "host");
  auto v2 = run(viewer_flow(*missing.viewer, SecretKind::Permanent, "a guess", ""));

  EXPECT_EQ(h1.block(), PakeOutcome::Failed);
  EXPECT_EQ(h2.block(), PakeOutcome::Failed);
  EXPECT_EQ(v1, false);
  EXPECT_EQ(v2, false);
  ASSERT_EQ(missing.host->sent().size(), 1u);
  EXPECT_EQ(wire_shape(missing.host->sent()), wire_shape(wrong.host->sent()));
  EXPECT_EQ(std::get<1>(wire_shape(missing.host->sent())[0]), 32u);
  EXPECT_EQ(std::get<2>(wire_shape(missing.host->sent())[0]), 64u);
  EXPECT_EQ(wire_shape(missing.viewer->sent()), wire_shape(wrong.viewer->sent()));
}

TEST_F(PasswordStep, MissingSecretNeverVerifiesEvenWithMatchingTag) {
  // Even a viewer that somehow produced the right tag for the random decoy is refused.
  auto first = run(pair.viewer->send(frame_of(msg::PakeStart{SecretKind::Otp, "", std::vector<std::uint8_t>(32, 9)})));
  ASSERT_TRUE(first);
  auto req = run(recv_first_auth(*pair.host));
  ASSERT_TRUE(req && std::holds_alternative<PakeRequest>(*req));
  auto h = rt::spawn(runtime, host_pake(*pair.host, std::get<PakeRequest>(*req), std::nullopt, clock), "host");
  ASSERT_TRUE(std::holds_alternative<PakeReply>(run(recv_host_auth(*pair.viewer))));
  ASSERT_TRUE(run(pair.viewer->send(frame_of(msg::PakeConfirm{std::vector<std::uint8_t>(64, 1)}))));
  EXPECT_EQ(h.block(), PakeOutcome::Failed);
  EXPECT_TRUE(pair.host->pake_sid());
}

// Starts the viewer's exchange and the host's wait; returns once the host
// has sent its reply and armed its deadline.
struct Waiting {
  ClientPake pake;
  PakeReply reply;
  rt::Task<PakeOutcome> host;
};

class ConfirmDeadline : public PasswordStep {
 protected:
  // The host's wait runs on `host_runtime` when given.
  Waiting start_waiting(rt::Runtime* host_runtime = nullptr) {
    auto pake = run(send_pake_start(*pair.viewer, SecretKind::Permanent, "pw", ""));
    EXPECT_TRUE(pake.has_value());
    auto first = run(recv_first_auth(*pair.host));
    EXPECT_TRUE(first && std::holds_alternative<PakeRequest>(*first));
    auto host = rt::spawn(host_runtime != nullptr ? *host_runtime : runtime,
                          host_pake(*pair.host, std::get<PakeRequest>(*first), std::string("pw"), clock), "host");
    auto reply = run(recv_host_auth(*pair.viewer));
    EXPECT_TRUE(std::holds_alternative<PakeReply>(reply));
    EXPECT_TRUE(clock.wait_for_timers(1));
    return Waiting{std::move(*pake), std::get<PakeReply>(reply), std::move(host)};
  }
};

TEST_F(ConfirmDeadline, SilentViewerFailsAtFifteenSeconds) {
  auto w = start_waiting();
  clock.advance(kConfirmWait);
  EXPECT_EQ(w.host.block(), PakeOutcome::Failed);
  EXPECT_TRUE(pair.host->pake_sid());
}

// A confirmation that comes as the deadline passes is checked, not lost with the wait.
TEST_F(ConfirmDeadline, AConfirmationThatCameAsTheDeadlinePassedIsChecked) {
  rt::Runtime host_runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "host"});
  auto w = start_waiting(&host_runtime);
  {
    // The deadline's wake-up is queued before the confirmation's, so it runs first.
    rt::test_support::HeldWorker held(host_runtime);
    clock.advance(kConfirmWait);
    EXPECT_EQ(run(std::move(w.pake).finish(w.reply.yb, w.reply.tag)), true);
  }
  EXPECT_EQ(w.host.block(), PakeOutcome::Verified);
}

TEST_F(ConfirmDeadline, PingDoesNotExtendTheDeadline) {
  auto w = start_waiting();
  clock.advance(10s);
  ASSERT_TRUE(run(pair.viewer->send(frame_of(msg::Ping{}))));
  clock.advance(5s);
  EXPECT_EQ(w.host.block(), PakeOutcome::Failed);
}

TEST_F(ConfirmDeadline, PingDoesNotEndTheWait) {
  auto w = start_waiting();
  clock.advance(10s);
  ASSERT_TRUE(run(pair.viewer->send(frame_of(msg::Ping{}))));
  clock.advance(4900ms);
  auto done = run(std::move(w.pake).finish(w.reply.yb, w.reply.tag));
  EXPECT_EQ(done, true);
  EXPECT_EQ(w.host.block(), PakeOutcome::Verified);
}

TEST_F(ConfirmDeadline, OtherMessageOrUndecodablePayloadFails) {
  for (const Frame& f : {frame_of(msg::QueryStreamCaps{}), Frame{'{', 'x'}}) {
    pair = SessionPair::v6(clock);
    auto w = start_waiting();
    ASSERT_TRUE(run(pair.viewer->send(f)));
    EXPECT_EQ(w.host.block(), PakeOutcome::Failed);
  }
}

TEST_F(ConfirmDeadline, SessionEndGivesClosed) {
  auto w = start_waiting();
  pair.host->close_queue();
  EXPECT_EQ(w.host.block(), PakeOutcome::Closed);
}

TEST_F(PasswordStep, FailedReplySendGivesClosed) {
  pair.host->fail_sends(ConnError::of(connection::ConnErrorKind::DirectFailed));
  auto req = pake_request(SecretKind::Otp, "", std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(req);
  EXPECT_EQ(run(host_pake(*pair.host, *req, std::string("abcd2345"), clock)), PakeOutcome::Closed);
}

TEST_F(PasswordStep, ProtocolFiveSessionFailsWithNothingSent) {
  pair = SessionPair::v5(clock);
  auto pake = run(send_pake_start(*pair.viewer, SecretKind::Otp, "abcd2345", ""));
  ASSERT_FALSE(pake.has_value());
  EXPECT_EQ(pake.error().kind, connection::ConnErrorKind::IncompatibleVersion);
  auto req = pake_request(SecretKind::Otp, "", std::vector<std::uint8_t>(32, 7));
  EXPECT_EQ(run(host_pake(*pair.host, *req, std::string("abcd2345"), clock)), PakeOutcome::Failed);
  EXPECT_TRUE(pair.viewer->sent().empty());
  EXPECT_TRUE(pair.host->sent().empty());
}

TEST_F(PasswordStep, SecondStepOnSameSessionFailsWithNothingSent) {
  auto [host, viewer] = step(SecretKind::Otp, pake_secret(SecretKind::Otp, "abcd2345"), "abcd2345");
  ASSERT_EQ(host, PakeOutcome::Verified);
  const auto viewer_sent = pair.viewer->sent().size();
  const auto host_sent = pair.host->sent().size();
  auto again = run(send_pake_start(*pair.viewer, SecretKind::Otp, "abcd2345", ""));
  EXPECT_FALSE(again.has_value());
  auto req = pake_request(SecretKind::Otp, "", std::vector<std::uint8_t>(32, 7));
  EXPECT_EQ(run(host_pake(*pair.host, *req, std::string("abcd2345"), clock)), PakeOutcome::Failed);
  EXPECT_EQ(pair.viewer->sent().size(), viewer_sent);
  EXPECT_EQ(pair.host->sent().size(), host_sent);
}

TEST_F(PasswordStep, LowOrderShareFailsAtTheReceivingSide) {
  auto req = pake_request(SecretKind::Otp, "", std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(run(host_pake(*pair.host, *req, std::string("abcd2345"), clock)), PakeOutcome::Failed);
  EXPECT_TRUE(pair.host->sent().empty());

  auto pake = run(send_pake_start(*pair.viewer, SecretKind::Otp, "abcd2345", ""));
  ASSERT_TRUE(pake);
  EXPECT_EQ(run(std::move(*pake).finish(Point{}, std::vector<std::uint8_t>(64, 0))), false);
  EXPECT_TRUE(pair.viewer->pake_sid());
}

TEST_F(PasswordStep, HostTagOfWrongLengthIsNotVerified) {
  Point nine{9};  // the base point: not low order
  for (std::size_t n : {0u, 63u, 65u}) {
    pair = SessionPair::v6(clock);
    auto pake = run(send_pake_start(*pair.viewer, SecretKind::Otp, "abcd2345", ""));
    ASSERT_TRUE(pake);
    EXPECT_EQ(run(std::move(*pake).finish(nine, std::vector<std::uint8_t>(n, 1))), false) << n;
    const auto last = pair.viewer->sent().back();
    EXPECT_EQ(std::string(last.plain.begin(), last.plain.end()), R"({"PakeConfirm":{"tag":[]}})");
    EXPECT_TRUE(pair.viewer->pake_sid());
  }
}

TEST(PakeRequest, OnlyThirtyTwoByteShares) {
  for (std::size_t n : {0u, 31u, 33u, 64u}) EXPECT_FALSE(pake_request(SecretKind::Otp, "", std::vector<std::uint8_t>(n, 5))) << n;
  auto r = pake_request(SecretKind::Link, "l", std::vector<std::uint8_t>(32, 5));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (PakeRequest{"l", Point{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                        5, 5, 5, 5, 5, 5},
                             SecretKind::Link}));
}

TEST_F(PasswordStep, HostReadsViewerMessages) {
  auto start = [](std::size_t n) {
    return frame_of(msg::PakeStart{SecretKind::Permanent, "", std::vector<std::uint8_t>(n, 3)});
  };
  struct Case {
    Frame frame;
    ClientAuth later;
    std::optional<FirstAuth> first;
  };
  const PakeRequest ok_req{"", Point{}, SecretKind::Permanent};
  PakeRequest req = ok_req;
  req.ya.fill(3);
  const std::vector<Case> cases = {
      {frame_of(msg::Auth{"hello"}), Auth{"hello"}, FirstAuth{Auth{"hello"}}},
      {frame_of(msg::PakeSkip{}), Skip{}, FirstAuth{Skip{}}},
      {start(32), req, FirstAuth{req}},
      {start(31), Unexpected{}, std::nullopt},
      {start(33), Unexpected{}, std::nullopt},
      {frame_of(msg::Ping{}), Unexpected{}, std::nullopt},
      {frame_of(msg::Bye{}), Closed{}, std::nullopt},  // the viewer left
      {Frame{'n', 'o', 'p', 'e'}, Closed{}, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(pair.viewer->send(c.frame)));
    EXPECT_EQ(run(recv_client_auth(*pair.host)), c.later);
    ASSERT_TRUE(run(pair.viewer->send(c.frame)));
    EXPECT_EQ(run(recv_first_auth(*pair.host)), c.first);
  }
  pair.host->close_queue();
  EXPECT_EQ(run(recv_client_auth(*pair.host)), ClientAuth{Closed{}});
  EXPECT_EQ(run(recv_first_auth(*pair.host)), std::nullopt);
}

TEST_F(PasswordStep, ViewerReadsHostMessages) {
  PakeReply good;
  good.yb.fill(4);
  good.tag = std::vector<std::uint8_t>(10, 1);  // checked later, by finish
  const std::vector<std::pair<Frame, HostAuth>> cases = {
      {frame_of(msg::Ok{}), Ok{}},
      {frame_of(msg::Denied{}), Denied{}},
      {frame_of(msg::NeedPassword{}), NeedPassword{}},
      {frame_of(msg::NeedSecret{{SecretKind::Otp, SecretKind::Permanent}}),
       NeedSecret{{SecretKind::Otp, SecretKind::Permanent}}},
      {frame_of(msg::PakeReply{std::vector<std::uint8_t>(32, 4), std::vector<std::uint8_t>(10, 1)}), good},
      {frame_of(msg::PakeReply{std::vector<std::uint8_t>(31, 4), std::vector<std::uint8_t>(64, 1)}), Unexpected{}},
      {frame_of(msg::Ping{}), Unexpected{}},
      {Frame{'"', 'O', 'k'}, Closed{}},
  };
  for (const auto& [frame, want] : cases) {
    ASSERT_TRUE(run(pair.host->send(frame)));
    EXPECT_EQ(run(recv_host_auth(*pair.viewer)), want);
  }
  pair.viewer->close_queue();
  EXPECT_EQ(run(recv_host_auth(*pair.viewer)), HostAuth{Closed{}});
  EXPECT_EQ(host_reply(std::nullopt), HostAuth{Closed{}});
}

TEST_F(PasswordStep, HostRequestsAndViewerSkip) {
  ASSERT_TRUE(run(need_password(*pair.host)));
  ASSERT_TRUE(run(need_secret(*pair.host, {SecretKind::Otp, SecretKind::Link})));
  ASSERT_TRUE(run(send_pake_skip(*pair.viewer)));
  const auto sent = pair.host->sent();
  EXPECT_EQ(std::string(sent[0].plain.begin(), sent[0].plain.end()), R"("NeedPassword")");
  EXPECT_EQ(std::string(sent[1].plain.begin(), sent[1].plain.end()), R"({"NeedSecret":{"kinds":["otp","link"]}})");
  EXPECT_EQ(run(recv_host_auth(*pair.viewer)), HostAuth{NeedPassword{}});
  EXPECT_EQ(run(recv_first_auth(*pair.host)), std::optional<FirstAuth>(Skip{}));
}

TEST_F(PasswordStep, SendErrorsPassThrough) {
  const auto err = ConnError::of(connection::ConnErrorKind::NotRegistered);
  pair.viewer->fail_sends(err);
  auto pake = run(send_pake_start(*pair.viewer, SecretKind::Otp, "abcd2345", ""));
  ASSERT_FALSE(pake);
  EXPECT_EQ(pake.error(), err);
  EXPECT_EQ(run(send_pake_skip(*pair.viewer)), std::unexpected(err));
}

TEST(PakeSecret, PreparesEachKind) {
  EXPECT_EQ(pake_secret(SecretKind::Otp, "ABCD-2345"), "abcd2345");
  EXPECT_EQ(pake_secret(SecretKind::Otp, "abcd 2345"), "abcd2345");
  EXPECT_EQ(pake_secret(SecretKind::Permanent, " Pass-Word "), " Pass-Word ");
  EXPECT_EQ(pake_secret(SecretKind::Link, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quillory_core::service::auth
