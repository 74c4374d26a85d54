// The viewer's authentication against scripted hosts: each host is a task on
// the host end of an in-memory session pair with real session keys, running
// the host's real password-step operations; the prompt is answered by the
// test, as submit_password would.
#include "app/viewer/auth/viewer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "app/viewer/auth/send_msg_test_support.h"
#include "base/compiler_bugs.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/service/auth.h"
#include "core/service/dec.h"
#include "core/service/message.h"
#include "core/service/test_support.h"

QUILLORY_GCC12_COROUTINE_FRAMES_BEGIN

namespace quillory::auth {
namespace {

namespace sa = quillory_core::service::auth;
namespace msg = quillory_core::service::msg;
using quillory_core::service::Transport;
using quillory_core::service::test_support::SessionPair;
using quillory_core::v6::SecretKind;

using test::send_msg;

// What the viewer said, as the host read it.
using Said = std::variant<sa::Auth, sa::Skip, SecretKind>;  // a PakeStart is its kind

Said said_of(const sa::FirstAuth& a) {
  if (auto* r = std::get_if<sa::PakeRequest>(&a)) return r->kind;
  if (auto* x = std::get_if<sa::Auth>(&a)) return *x;
  return sa::Skip{};
}

// The prompts the viewer opened; the test answers or watches them.
class Prompts {
 public:
  Prompter prompter() {
    return Prompter{
        .open =
            [this](std::string_view peer) {
              auto [tx, rx] = rt::Oneshot<PasswordReply>::make();
              std::lock_guard lock(mu_);
              const std::uint64_t id = next_++;
              pending_.emplace(id, std::move(tx));
              labels_.emplace_back(peer);
              (void)opened_tx_.try_send(id);
              return std::pair{id, std::move(rx)};
            },
        .cancel =
            [this](std::uint64_t id) {
              std::lock_guard lock(mu_);
              pending_.erase(id);
              cancelled_.push_back(id);
            },
    };
  }

  // Waits for the next prompt to open.
  std::uint64_t next_opened(rt::Runtime& runtime) { return *runtime.block_on(opened_rx_.recv()); }
  // Answers prompt `id`; false when it is no longer open.
  bool answer(std::uint64_t id, PasswordReply reply) {
    std::optional<rt::OneshotSender<PasswordReply>> tx;
    {
      std::lock_guard lock(mu_);
      auto node = pending_.extract(id);
      if (node.empty()) return false;
      tx.emplace(std::move(node.mapped()));
    }
    return tx->send(std::move(reply)).has_value();
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mu_);
    return labels_;
  }
  std::vector<std::uint64_t> cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  std::size_t still_open() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, rt::OneshotSender<PasswordReply>> pending_;
  std::vector<std::string> labels_;
  std::vector<std::uint64_t> cancelled_;
  rt::Sender<std::uint64_t> opened_tx_;
  rt::Receiver<std::uint64_t> opened_rx_;

 public:
  Prompts() {
    auto [tx, rx] = rt::Channel<std::uint64_t>::unbounded();
    opened_tx_ = std::move(tx);
    opened_rx_ = std::move(rx);
  }
};

class ViewerAuth : public ::testing::Test {
 protected:
  void use_old_protocol() { pair = SessionPair::v5(clock); }

  template <class T>
  rt::Task<T> spawn(asio::awaitable<T> op, std::string_view name) {
    return rt::spawn(runtime, std::move(op), name);
  }

  rt::Task<ClientOutcome> viewer(HostSession host, InitialPassword initial,
                                 std::optional<std::string> link = std::nullopt) {
    return spawn(client_authenticate(*pair.viewer, host, "482 913 056", std::move(initial), std::move(link),
                                     prompts.prompter()),
                 "viewer");
  }

  rt::Runtime runtime;
  rt::ManualClock clock;
  SessionPair pair = SessionPair::v6(clock);
  Prompts prompts;
};

constexpr HostSession kV6{.protocol = 6, .host_key_checked = false};

// A host that asks for a secret, then approves when the test says so.
asio::awaitable<std::vector<Said>> asks_then_approves(Transport& t, rt::OneshotReceiver<bool> approve) {
  std::vector<Said> said;
  auto first = co_await sa::recv_first_auth(t);
  said.push_back(said_of(*first));
  std::vector<SecretKind> both{SecretKind::Otp, SecretKind::Permanent};
  (void)co_await sa::need_secret(t, std::move(both));
  (void)co_await approve.recv();
  co_await send_msg(t, msg::Ok{});
  co_return said;
}

TEST_F(ViewerAuth, ApprovalWhileThePromptIsOpenCancelsItAndAccepts) {
  auto [approve_tx, approve_rx] = rt::Oneshot<bool>::make();
  auto host = spawn(asks_then_approves(*pair.host, std::move(approve_rx)), "host");
  auto view = viewer(kV6, {});
  const std::uint64_t id = prompts.next_opened(runtime);
  ASSERT_TRUE(approve_tx.send(true));
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{}});
  EXPECT_EQ(host.block(), std::vector<Said>{sa::Skip{}});
  EXPECT_EQ(prompts.labels(), std::vector<std::string>{"482 913 056"});
  EXPECT_EQ(prompts.cancelled(), std::vector<std::uint64_t>{id});
  EXPECT_FALSE(prompts.answer(id, "late")) << "a late answer finds nothing";
}

TEST_F(ViewerAuth, CancellingThePromptIsDeniedWithoutWaitingForTheHost) {
  auto [approve_tx, approve_rx] = rt::Oneshot<bool>::make();
  auto host = spawn(asks_then_approves(*pair.host, std::move(approve_rx)), "host");
  auto view = viewer(kV6, {});
  ASSERT_TRUE(prompts.answer(prompts.next_opened(runtime), std::nullopt));
  EXPECT_EQ(view.block(), ClientOutcome{Denied{}});
  (void)approve_tx.send(false);
  (void)host.block();
}

// A host that holds `permanent` and a one-time password, offers both, and
// answers each exchange until one is verified (Ok) or `rounds` have failed.
struct SecretHost {
  std::string otp;
  std::string permanent;
  std::vector<SecretKind> offered{SecretKind::Otp, SecretKind::Permanent};
  int rounds = 3;
  // The offer of each round when given (the last one repeats), instead of `offered`.
  std::vector<std::vector<SecretKind>> offers{};
};

asio::awaitable<std::vector<Said>> secret_host(Transport& t, SecretHost h, rt::Clock& clock) {
  std::vector<Said> said;
  auto first = co_await sa::recv_first_auth(t);
  if (!first) co_return said;
  said.push_back(said_of(*first));
  std::optional<sa::FirstAuth> next = std::move(first);
  for (int round = 0; round < h.rounds; ++round) {
    if (auto* req = std::get_if<sa::PakeRequest>(&*next)) {
      const std::string& text = req->kind == SecretKind::Otp ? h.otp : h.permanent;
      const auto outcome = co_await sa::host_pake(t, *req, sa::pake_secret(req->kind, text), clock);
      if (outcome == sa::PakeOutcome::Verified) {
        co_await send_msg(t, msg::Ok{});
        co_return said;
      }
    }
    const auto& offer = h.offers.empty() ? h.offered : h.offers[std::min<std::size_t>(round, h.offers.size() - 1)];
    (void)co_await sa::need_secret(t, offer);
    auto later = co_await sa::recv_client_auth(t);
    if (auto* req = std::get_if<sa::PakeRequest>(&later)) {
      said.push_back(req->kind);
      next = *req;
    } else if (std::holds_alternative<sa::Skip>(later)) {
      said.push_back(sa::Skip{});
      next = sa::Skip{};
    } else {
      co_return said;
    }
  }
  co_await send_msg(t, msg::Denied{});
  co_return said;
}

TEST_F(ViewerAuth, ASavedOneTimeLookingPasswordOfEightIsRetriedOnceAsThePermanentOne) {
  auto host = spawn(secret_host(*pair.host, {.otp = "zzzz9999", .permanent = "abcd2345"}, clock), "host");
  auto view = viewer(kV6, {"abcd2345", true});
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{}});
  EXPECT_EQ(host.block(), (std::vector<Said>{SecretKind::Otp, SecretKind::Permanent}));
  EXPECT_TRUE(prompts.labels().empty());
}

TEST_F(ViewerAuth, AFailedTypedOneTimePasswordIsRetriedAsPermanentFromEightCharactersOnly) {
  // The host offers only its one-time password first, then both; it holds the
  // typed text as its permanent password.
  struct Case {
    std::string typed;
    std::size_t prompts;
    std::vector<Said> said;
  };
  const Case cases[] = {
      {"abc2345", 2, {sa::Skip{}, SecretKind::Otp, SecretKind::Permanent}},   // seven characters: prompted again, typed anew
      {"abcd2345", 1, {sa::Skip{}, SecretKind::Otp, SecretKind::Permanent}},  // eight characters: the one retry, no prompt
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    SessionPair p = SessionPair::v6(clock);
    const SecretHost h{.otp = "zzzz9999", .permanent = c.typed,
                       .offers = {{SecretKind::Otp}, {SecretKind::Otp, SecretKind::Permanent}}};
    auto host = rt::spawn(runtime, secret_host(*p.host, h, clock), "host");
    Prompts local;
    auto view = rt::spawn(runtime, client_authenticate(*p.viewer, kV6, "peer", {}, std::nullopt, local.prompter()),
                          "viewer");
    for (std::size_t i = 0; i < c.prompts; ++i) ASSERT_TRUE(local.answer(local.next_opened(runtime), c.typed));
    EXPECT_EQ(view.block(), ClientOutcome{Accepted{c.typed}}) << c.typed;
    EXPECT_EQ(host.block(), c.said) << c.typed;
    EXPECT_EQ(local.labels().size(), c.prompts) << c.typed;
  }
}

TEST_F(ViewerAuth, TheKindOfATypedPasswordFollowsTheOfferedKinds) {
  struct Case {
    std::vector<SecretKind> offered;
    std::string typed;
    SecretKind kind;
  };
  const Case cases[] = {
      {{SecretKind::Permanent}, "abcd2345", SecretKind::Permanent},
      {{SecretKind::Otp}, "Correct Horse", SecretKind::Otp},
      {{SecretKind::Otp, SecretKind::Permanent}, "ABCD-2345", SecretKind::Otp},
      {{SecretKind::Otp, SecretKind::Permanent}, "Correct Horse", SecretKind::Permanent},
      {{}, "abcd 2345", SecretKind::Otp},
      {{}, "abcd2345x", SecretKind::Permanent},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    SessionPair p = SessionPair::v6(clock);
    auto host = rt::spawn(runtime, secret_host(*p.host, {.otp = c.typed, .permanent = c.typed, .offered = c.offered}, clock),
                          "host");
    Prompts local;
    auto view = rt::spawn(runtime, client_authenticate(*p.viewer, kV6, "peer", {}, std::nullopt, local.prompter()),
                          "viewer");
    ASSERT_TRUE(local.answer(local.next_opened(runtime), c.typed));
    EXPECT_EQ(view.block(), ClientOutcome{Accepted{c.typed}}) << c.typed;
    EXPECT_EQ(host.block(), (std::vector<Said>{sa::Skip{}, c.kind})) << c.typed;
  }
}

TEST_F(ViewerAuth, ALinkSecretGoesAsAnExchangeOfKindLink) {
  auto host = spawn(
      [](Transport& t, rt::Clock& clock) -> asio::awaitable<std::string> {
        auto first = co_await sa::recv_first_auth(t);
        auto* req = std::get_if<sa::PakeRequest>(&*first);
        if (req == nullptr || req->kind != SecretKind::Link) co_return "";
        const auto outcome = co_await sa::host_pake(t, *req, sa::pake_secret(SecretKind::Link, "s3cret"), clock);
        if (outcome == sa::PakeOutcome::Verified) co_await send_msg(t, msg::Ok{});
        co_return req->link;
      }(*pair.host, clock),
      "host");
  auto view = viewer(kV6, {"s3cret", false}, "room-7");
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{}});
  EXPECT_EQ(host.block(), "room-7");
}

// An old-protocol host: reads Auth texts, asks again with NeedPassword until
// `right` comes, ignoring an unexpected message first.
asio::awaitable<std::vector<std::string>> old_host(Transport& t, std::string right, int asks) {
  std::vector<std::string> texts;
  co_await send_msg(t, msg::Ping{});  // not part of the step: ignored
  for (int i = 0; i <= asks; ++i) {
    auto a = co_await sa::recv_client_auth(t);
    auto* auth = std::get_if<sa::Auth>(&a);
    if (auth == nullptr) co_return texts;
    texts.push_back(auth->text);
    if (auth->text == right) {
      co_await send_msg(t, msg::Ok{});
      co_return texts;
    }
    if (i < asks) (void)co_await sa::need_password(t);
  }
  co_await send_msg(t, msg::Denied{});
  co_return texts;
}

TEST_F(ViewerAuth, OldProtocolSendsAnEmptyAuthAndPromptsForEachNeedPassword) {
  use_old_protocol();
  auto host = spawn(old_host(*pair.host, "right", 2), "host");
  auto view = viewer({.protocol = 5}, {});
  ASSERT_TRUE(prompts.answer(prompts.next_opened(runtime), "wrong"));
  ASSERT_TRUE(prompts.answer(prompts.next_opened(runtime), "right"));
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{"right"}});
  EXPECT_EQ(host.block(), (std::vector<std::string>{"", "wrong", "right"}));
  EXPECT_EQ(prompts.labels().size(), 2u);
}

// The saved-password rule on the old protocol, for both functions.
struct SavedCase {
  bool checked;
  bool saved;
  std::vector<std::string> host_read;  // Auth texts the host read, in order
  bool prompted;
};

class SavedPasswordRule : public ViewerAuth, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(SavedPasswordRule, ClientAuthenticate) {
  const auto& c = GetParam();
  use_old_protocol();
  auto host = spawn(old_host(*pair.host, "hunter2", 1), "host");
  auto view = viewer({.protocol = 5, .host_key_checked = c.checked}, {"hunter2", c.saved});
  if (c.prompted) {
    ASSERT_TRUE(prompts.answer(prompts.next_opened(runtime), "hunter2"));
  }
  const ClientOutcome want = c.prompted ? ClientOutcome{Accepted{"hunter2"}} : ClientOutcome{Accepted{}};
  EXPECT_EQ(view.block(), want);
  EXPECT_EQ(host.block(), c.host_read);
  EXPECT_EQ(prompts.labels().size(), c.prompted ? 1u : 0u);
}

TEST_P(SavedPasswordRule, AuthenticateOnce) {
  const auto& c = GetParam();
  use_old_protocol();
  auto host = spawn(old_host(*pair.host, "hunter2", 1), "host");
  auto once = spawn(authenticate_once(*pair.viewer, {.protocol = 5, .host_key_checked = c.checked}, {"hunter2", c.saved}),
                    "viewer");
  EXPECT_EQ(once.block(), c.prompted ? OnceOutcome{NeedsPassword{}} : OnceOutcome{Authenticated{}});
  pair.host->close_queue();
  EXPECT_EQ(host.block(), std::vector<std::string>{c.host_read.front()});
}

INSTANTIATE_TEST_SUITE_P(
    OldProtocol, SavedPasswordRule,
    ::testing::Values(SavedCase{.checked = true, .saved = true, .host_read = {"hunter2"}, .prompted = false},
                      SavedCase{.checked = false, .saved = true, .host_read = {"", "hunter2"}, .prompted = true},
                      SavedCase{.checked = false, .saved = false, .host_read = {"hunter2"}, .prompted = false}));

TEST_F(ViewerAuth, AnUncheckedProtocolSixHostGetsTheSavedPasswordThroughTheExchange) {
  auto host = spawn(secret_host(*pair.host, {.otp = "", .permanent = "Correct Horse 22"}, clock), "host");
  auto view = viewer(kV6, {"Correct Horse 22", true});
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{}});
  EXPECT_EQ(host.block(), std::vector<Said>{SecretKind::Permanent});
  for (const auto& d : pair.viewer->sent()) {
    const std::string plain(d.plain.begin(), d.plain.end());
    EXPECT_EQ(plain.find("Correct Horse 22"), std::string::npos) << plain;
  }
}

TEST_F(ViewerAuth, AuthenticateOnceOutcomes) {
  struct Case {
    const char* name;
    std::string password;
    SecretHost host;
    OnceOutcome want;
    std::vector<Said> said;
  };
  const Case cases[] = {
      {"right permanent", "Correct Horse", {.otp = "zzzz9999", .permanent = "Correct Horse"}, Authenticated{},
       {SecretKind::Permanent}},
      {"one-time retried as permanent", "abcd2345", {.otp = "zzzz9999", .permanent = "abcd2345"}, Authenticated{},
       {SecretKind::Otp, SecretKind::Permanent}},
      {"one-time without permanent offered", "abcd2345",
       {.otp = "zzzz9999", .permanent = "abcd2345", .offered = {SecretKind::Otp}, .rounds = 1}, NeedsPassword{},
       {SecretKind::Otp}},
      {"wrong both times", "abcd2345", {.otp = "zzzz9999", .permanent = "other", .rounds = 2}, NeedsPassword{},
       {SecretKind::Otp, SecretKind::Permanent}},
      {"none", "", {.otp = "zzzz9999", .permanent = "x", .rounds = 1}, NeedsPassword{}, {sa::Skip{}}},
  };
  for (const auto& c : cases) {
    rt::ManualClock clock;
    SessionPair p = SessionPair::v6(clock);
    auto host = rt::spawn(runtime, secret_host(*p.host, c.host, clock), "host");
    auto once = rt::spawn(runtime, authenticate_once(*p.viewer, kV6, {c.password, false}), "viewer");
    EXPECT_EQ(once.block(), c.want) << c.name;
    p.host->close_queue();
    EXPECT_EQ(host.block(), c.said) << c.name;
  }
}

TEST_F(ViewerAuth, AHostThatDeniesOrGoesAwayIsDenied) {
  for (const bool deny : {true, false}) {
    rt::ManualClock clock;
    SessionPair p = SessionPair::v6(clock);
    auto host = rt::spawn(
        runtime,
        [](Transport& t, quillory_core::service::test_support::PairedEnd& viewer_end, bool deny) -> asio::awaitable<void> {
          (void)co_await sa::recv_first_auth(t);
          if (deny) {
            co_await send_msg(t, msg::Denied{});
          } else {
            viewer_end.close_queue();
          }
        }(*p.host, *p.viewer, deny),
        "host");
    auto once = rt::spawn(runtime, authenticate_once(*p.viewer, kV6, {}), "viewer");
    EXPECT_EQ(once.block(), OnceOutcome{Denied{}});
    host.block();
  }
}

// One worker thread: the viewer is parked in its wait when the helper, in one
// stretch without a suspension, has the host's Ok delivered and answers the
// prompt, so both complete before the viewer runs again.
TEST(ViewerAuthRace, AHostMessageThatArrivesWithTheAnswerIsHandledAfterIt) {
  rt::Runtime one{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "one"}};
  rt::ManualClock clock;
  SessionPair pair = SessionPair::v5(clock);
  Prompts prompts;
  auto host = rt::spawn(
      one,
      [](Transport& t) -> asio::awaitable<void> {
        (void)co_await sa::recv_first_auth(t);
        (void)co_await sa::need_password(t);
      }(*pair.host),
      "host");
  auto view = rt::spawn(one, client_authenticate(*pair.viewer, {.protocol = 5}, "peer", {}, std::nullopt,
                                                 prompts.prompter()),
                        "viewer");
  const std::uint64_t id = prompts.next_opened(one);
  host.block();
  auto both = rt::spawn(
      one,
      [](Transport& t, Prompts& p, std::uint64_t id) -> asio::awaitable<void> {
        co_await send_msg(t, msg::Ok{});
        (void)p.answer(id, "pw");
      }(*pair.host, prompts, id),
      "both");
  both.block();
  EXPECT_EQ(view.block(), ClientOutcome{Accepted{"pw"}});
  // The answer went out before the Ok was taken.
  auto texts = rt::spawn(one, sa::recv_client_auth(*pair.host), "read").block();
  EXPECT_EQ(texts, sa::ClientAuth{sa::Auth{"pw"}});
}

TEST_F(ViewerAuth, AFailedSendEndsWithTheErrorText) {
  const auto e = quillory_core::connection::ConnError::of(quillory_core::connection::ConnErrorKind::NotRegistered);
  pair.viewer->fail_sends(e);
  auto view = viewer(kV6, {});
  EXPECT_EQ(view.block(), ClientOutcome{Failed{quillory_core::connection::to_string(e)}});
  use_old_protocol();
  pair.viewer->fail_sends(e);
  auto once = spawn(authenticate_once(*pair.viewer, {.protocol = 5}, {"x", false}), "viewer");
  EXPECT_EQ(once.block(), OnceOutcome{Failed{quillory_core::connection::to_string(e)}});
}

}  // namespace
}  // namespace quillory::auth
QUILLORY_GCC12_COROUTINE_FRAMES_END
