// The planner and text clients against the account double's planner and a
// chat endpoint over HTTPS with the test CA.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "app/agent/planner/ui_tasks.h"
#include "app/agent/planner/uvo.h"
#include "base/rt/clock.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/uvo_routes.h"
#include "testing/env.h"
#include "testing/log_capture.h"

namespace quillory::account::uvo {
namespace {

using quillory_testing::ScopedEnv;
using quillory_testing::SecretWatch;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::chat_reply;
using quillory_testing::account::install_uvo_routes;
using quillory_testing::account::Reply;
using quillory_testing::account::UvoRoutes;
using namespace std::chrono_literals;

constexpr const char* kGrant = "grant-Zq81x";

// No text provider unless a test sets one.
struct NoTextEnv {
  ScopedEnv key{kTextApiKeyVariable, std::nullopt};
  ScopedEnv model{kTextModelVariable, std::nullopt};
  ScopedEnv endpoint{kTextEndpointVariable, std::nullopt};
};

json::Value buttons(std::size_t n, std::size_t pad = 0) {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    json::Value e{{"id", "e" + std::to_string(i + 1)},
                  {"role", "Button"},
                  {"label", "Button " + std::to_string(i + 1)},
                  {"enabled", true},
                  {"actions", {"CLICK"}}};
    if (pad > 0) e["position"] = std::string(pad, 'p');  // sent uncut, in the line and the target
    list.push_back(std::move(e));
  }
  return {{"app", "Shop"}, {"window", "Cart"}, {"elements", std::move(list)}};
}

// The refusal text of `result`; "(succeeded)" when there is none.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

// A body whose compact text is exactly `bytes` long.
json::Value body_of(std::size_t bytes) { return {{"p", std::string(bytes - 8, 'x')}}; }

class UvoClient : public testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountDouble::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    planner = install_uvo_routes(*server, {.grant = kGrant});
  }

  Provider provider(ProviderOptions options = {}) {
    auto p = Provider::hosted(server->url(), kGrant, options);
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  std::expected<json::Value, Refusal> post(const Provider& p, const json::Value& body) {
    return runtime.block_on(p.post(p.endpoint(), kGrant, body));
  }

  std::expected<Decision, std::string> choose(const Provider& p, const json::Value& observation,
                                              std::vector<std::string> values = {}) {
    const Inputs in{.model = "",
                    .goal = "Press the button",
                    .finish = "done",
                    .recent_actions = {},
                    .text_values = values,
                    .forbidden_labels = {}};
    return runtime.block_on(p.choose(observation, in, 0.55));
  }

  NoTextEnv env;
  SecretWatch watch{{kGrant}};
  rt::Runtime runtime{{.worker_threads = 2}};
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<UvoRoutes> planner;
};

TEST_F(UvoClient, TheServerAddressDecidesTheEndpoint) {
  NoTextEnv none;
  struct Case {
    std::string server;
    std::string endpoint;  // empty: refused
  };
  const std::vector<Case> cases{
      {"https://account.example", "https://account.example/v1/uvo/vornish"},
      {"https://account.example//", "https://account.example/v1/uvo/vornish"},
      {"https://account.example/base/", "https://account.example/base/v1/uvo/vornish"},
      {"HTTPS://account.example", "HTTPS://account.example/v1/uvo/vornish"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/uvo/vornish"},
      {"http://localhost:8080", "http://localhost:8080/v1/uvo/vornish"},
      {"http://10.77.0.2:8080", ""},  // a bearer token in clear text across a network
      {"http://account.example", ""},
      {"ftp://account.example", ""},
      {"account.example", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    auto p = Provider::hosted(c.server, kGrant);
    if (c.endpoint.empty()) {
      ASSERT_FALSE(p) << c.server;
      EXPECT_EQ(p.error(), "The account server address is not valid");
    } else {
      ASSERT_TRUE(p) << c.server << ": " << p.error();
      EXPECT_EQ(p->endpoint(), c.endpoint);
      EXPECT_FALSE(p->text_provider());
    }
  }
  EXPECT_TRUE(planner->bodies().empty());
}

TEST_F(UvoClient, PartBytesLearnTheSmallestRatioOfBytesPerToken) {
  Provider p = provider();
  EXPECT_EQ(p.part_bytes(), 51000u);
  planner->push_reply(Reply::json({{"usage", {{"input_tokens", 1000}}}}));
  ASSERT_TRUE(post(p, body_of(2500)));
  EXPECT_EQ(p.part_bytes(), 75000u);
  planner->push_reply(Reply::json({{"usage", {{"input_tokens", 2000}}}}));
  ASSERT_TRUE(post(p, body_of(3000)));
  EXPECT_EQ(p.part_bytes(), 45000u);
  // A larger ratio, a count with a fraction, zero and a string teach nothing.
  for (const auto& tokens : {json::Value(10), json::Value(1000.0), json::Value(0), json::Value("9")}) {
    planner->push_reply(Reply::json({{"usage", {{"input_tokens", tokens}}}}));
    ASSERT_TRUE(post(p, body_of(3000)));
  }
  EXPECT_EQ(p.part_bytes(), 45000u);

  Provider q = provider();
  planner->push_reply(Reply::json({{"usage", {{"input_tokens", 100}}}}));
  ASSERT_TRUE(post(q, body_of(1000)));
  EXPECT_EQ(q.part_bytes(), 131072u);
  EXPECT_EQ(q.take_calls(), 1u);
  EXPECT_EQ(q.take_calls(), 0u);
}

TEST_F(UvoClient, CostIsAddedInNanoDollars) {
  Provider p = provider();
  for (const auto& cost : {json::Value(0.0021), json::Value(0), json::Value("0.5"), json::Value(-1)}) {
    planner->push_reply(Reply::json({{"billing", {{"cost_usd", cost}}}}));
    ASSERT_TRUE(post(p, body_of(100)));
  }
  EXPECT_EQ(p.cost_nanos(), 2100000u);
  EXPECT_EQ(p.take_calls(), 4u);
}

TEST_F(UvoClient, ABusyServerIsAskedOnceMoreAfterTheRetryWait) {
  rt::ManualClock clock;
  Provider p = provider({.clock = &clock});
  planner->push_reply(Reply::error(503, "busy"));
  auto task = rt::spawn(runtime.executor(), p.post(p.endpoint(), kGrant, body_of(100)), "post");
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(planner->bodies().size(), 1u);
  EXPECT_EQ(clock.next_deadline(), clock.now() + kRetryWait);
  clock.advance(kRetryWait);
  auto answer = task.block();
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(planner->bodies().size(), 2u);
  EXPECT_EQ(p.take_calls(), 1u);  // the retried answer is not counted

  for (unsigned status : {429u, 503u, 529u}) {
    planner->push_reply(Reply::error(status, "busy"));
    planner->push_reply(Reply::empty(status));
    auto again = rt::spawn(runtime.executor(), p.post(p.endpoint(), kGrant, body_of(100)), "post");
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(kRetryWait);
    auto second = again.block();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (Refusal{"Inference provider returned HTTP " + std::to_string(status) +
                                           "; no new input was sent",
                                       false}));
    EXPECT_EQ(p.take_calls(), 1u);
  }
}

TEST_F(UvoClient, RefusalsOfOneExchange) {
  Provider p = provider();
  const std::string detail501(501, 'd');
  struct Case {
    Reply reply;
    Refusal refusal;
  };
  std::vector<Case> cases;
  cases.push_back({Reply::empty(413), {"Inference provider returned HTTP 413; no new input was sent", true}});
  cases.push_back({Reply::error(413, "too big"), {"Uvo refused the call (HTTP 413): too big", true}});
  cases.push_back({Reply::error(400, "model answered HTTP 400"),
                   {"Uvo refused the call (HTTP 400): model answered HTTP 400", true}});
  cases.push_back({Reply::error(500, "the model answered HTTP 400 here"),
                   {"Uvo refused the call (HTTP 500): the model answered HTTP 400 here", true}});
  cases.push_back(
      {Reply::error(502, "answered HTTP 422"), {"Uvo refused the call (HTTP 502): answered HTTP 422", true}});
  cases.push_back({Reply::error(500, "internal"), {"Uvo refused the call (HTTP 500): internal", false}});
  cases.push_back(
      {Reply::error(500, detail501), {"Inference provider returned HTTP 500; no new input was sent", false}});
  cases.push_back(
      {Reply::error(500, ""), {"Inference provider returned HTTP 500; no new input was sent", false}});
  cases.push_back({Reply::json({{"detail", 5}}, 500),
                   {"Inference provider returned HTTP 500; no new input was sent", false}});
  cases.push_back(
      {Reply::text("<html>", 502), {"Inference provider returned HTTP 502; no new input was sent", false}});
  cases.push_back(
      {Reply::error(401, "Invalid grant"), {"Uvo refused the call (HTTP 401): Invalid grant", false}});
  cases.push_back({Reply::text("{\"answers\":", 200, "application/json"),
                   {"Inference provider returned invalid JSON; no new input was sent", false}});
  cases.push_back(
      {Reply::text("{\"p\":\"" + std::string(1048576 - 8, 'x') + "\"}"), {"", false}});  // exactly 1 MiB
  cases.push_back({Reply::text("{\"p\":\"" + std::string(1048576 - 7, 'x') + "\"}"),
                   {"Inference response exceeded its size limit", false}});
  cases.push_back(
      {Reply::json({{"answers", json::Value::object()}, {"pad", std::string(4000, 'x')}}).cut_short(),
       {"Inference response interrupted", false}});
  for (auto& c : cases) {
    planner->push_reply(std::move(c.reply));
    auto answer = post(p, body_of(100));
    if (c.refusal.text.empty()) {
      EXPECT_TRUE(answer) << answer.error().text;
      continue;
    }
    ASSERT_FALSE(answer) << c.refusal.text;
    EXPECT_EQ(answer.error(), c.refusal);
  }
  // A stall past the request limit (here shortened from 25 s).
  Provider quick = provider({.request_limit = 300ms});
  planner->push_reply(Reply::never());
  auto stalled = runtime.block_on(quick.post(quick.endpoint(), kGrant, body_of(100)));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), (Refusal{std::string(kConnectionText), false}));
  EXPECT_EQ(quick.take_calls(), 0u);

  const std::size_t seen = planner->bodies().size();
  auto huge = post(p, body_of(131073));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), (Refusal{std::string(kBudgetText), true}));
  EXPECT_EQ(planner->bodies().size(), seen);  // nothing sent
  EXPECT_TRUE(post(p, body_of(131072)));
}

TEST_F(UvoClient, ChooseSendsTheGrantAndReturnsTheDecision) {
  Provider p = provider();
  planner->choose("operation", "CLICK");
  planner->choose("click_target", "e2");
  planner->set_extra({{"billing", {{"cost_usd", 0.001}}}});
  auto d = choose(p, buttons(3));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->operation, "CLICK");
  EXPECT_EQ(d->target, "e2");
  EXPECT_EQ(d->confidence, 0.9);
  EXPECT_EQ(d->target_confidence, 0.9);
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/uvo/vornish");
  EXPECT_EQ(seen[0].bearer(), kGrant);
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(planner->bodies()[0]["model"], "uvo");
  EXPECT_EQ(p.take_calls(), 1u);
  EXPECT_EQ(p.cost_nanos(), 1000000u);

  EXPECT_EQ(error_of(choose(p, json::Value{{"elements", "x"}})), "Invalid structured observation");
  planner->choose("operation", "SELECT");  // not offered
  EXPECT_EQ(error_of(choose(p, buttons(3))), "Invalid or uncertain inference choice; no new input was sent");
}

TEST_F(UvoClient, ATooLargePartIsSentAgainInHalves) {
  Provider p = provider();
  planner->choose("operation", "CLICK");
  // Too large while a request holds more than 5 elements.
  planner->set_handler([](const json::Value& body) -> std::optional<Reply> {
    if (body["state"]["screen"].size() > 5) return Reply::empty(413);
    return std::nullopt;
  });
  auto d = choose(p, buttons(10));
  ASSERT_TRUE(d) << d.error();
  const auto bodies = planner->bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["state"]["screen"].size(), 5u);
  EXPECT_EQ(bodies[2]["state"]["screen"].size(), 5u);
  EXPECT_EQ(d->target, "e1");  // equal scores: the earlier part
  EXPECT_EQ(p.take_calls(), 3u);

  planner->set_handler(
      [](const json::Value&) -> std::optional<Reply> { return Reply::error(413, "too big"); });
  EXPECT_EQ(error_of(choose(p, buttons(1))), "Uvo refused the call (HTTP 413): too big");
}

TEST_F(UvoClient, MoreThanSixteenPartsAreRefused) {
  Provider p = provider();
  // About 20000 request bytes per element: two elements a part.
  auto refused = choose(p, buttons(40, 10000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), std::string(kTooManyPartsText));
  EXPECT_TRUE(planner->bodies().empty());

  // Nine parts all too large: their eighteen halves would make 27.
  planner->set_handler([](const json::Value&) -> std::optional<Reply> { return Reply::empty(413); });
  refused = choose(p, buttons(18, 10000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_of(refused), std::string(kTooManyPartsText));
  EXPECT_EQ(planner->bodies().size(), 9u);
}

TEST_F(UvoClient, TheUncertainTextCountsTheParts) {
  Provider p = provider();
  planner->choose("operation", "CLICK");
  planner->set_confidence(0.41);
  auto three = choose(p, buttons(6, 10000));
  ASSERT_FALSE(three);
  ASSERT_EQ(planner->bodies().size(), 3u);
  EXPECT_EQ(error_of(three),
            "Uvo was uncertain: it chose CLICK with confidence 0.41, under min_confidence 0.55; no new input "
            "was sent; "
            "the screen went to Uvo in 3 parts");
  // The last part answers too large: 4 picks in the end.
  planner->set_handler([](const json::Value& body) -> std::optional<Reply> {
    const json::Value& screen = body["state"]["screen"];
    if (screen.size() == 2 && screen[0].get<std::string>().starts_with("[e5] ")) return Reply::empty(413);
    return std::nullopt;
  });
  auto four = choose(p, buttons(6, 10000));
  ASSERT_FALSE(four);
  EXPECT_EQ(error_of(four),
            "Uvo was uncertain: it chose CLICK with confidence 0.41, under min_confidence 0.55; no new input "
            "was sent; "
            "the screen went to Uvo in 4 parts");
}

TEST_F(UvoClient, ADroppedChooseKeepsOnlyTheCountedCalls) {
  Provider p = provider();
  planner->push_reply(Reply::json({{"answers", json::Value::object()}}));  // counted, then refused by pick
  planner->set_handler([](const json::Value&) -> std::optional<Reply> { return Reply::never(); });
  {
    auto task = rt::spawn(runtime.executor(), p.post(p.endpoint(), kGrant, body_of(100)), "answered");
    (void)task.block();
  }
  const json::Value observation = buttons(2);
  const Inputs in{};
  auto stalled = rt::spawn(runtime.executor(), p.choose(observation, in, 0.55), "choose");
  ASSERT_TRUE(server->wait_for([](const auto& seen) { return seen.size() == 2; }));
  stalled = {};  // the caller's deadline: the request in flight is dropped
  EXPECT_EQ(p.take_calls(), 1u);
}

TEST_F(UvoClient, TheHostedPlannerAbandonsItsWorkAtTheDeadline) {
  rt::ManualClock clock;
  planner->set_handler([](const json::Value&) -> std::optional<Reply> { return Reply::never(); });
  ui_tasks::HostedPlanner hosted(provider(), clock);
  const json::Value observation = buttons(2);
  const Inputs in{};
  auto waiting = rt::spawn(runtime.executor(), hosted.choose(observation, in, 0.55, std::chrono::seconds(2)), "choose");
  ASSERT_TRUE(server->wait_for([](const auto& seen) { return seen.size() == 1; }));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(waiting.block().has_value());
}

// ---- The text provider ---------------------------------------------------

TEST(UvoTextConfig, AllThreeVariablesOrNone) {
  struct Case {
    std::optional<std::string> key, model, endpoint;
    std::string want;  // "none", "set" or the refusal
  };
  const std::string partial(kTextPartialText);
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, "none"},
      {"  ", "", std::nullopt, "none"},
      {"k", std::nullopt, std::nullopt, partial},
      {"k", "  ", " \t", partial},
      {"k", "m", std::nullopt, partial},
      {"k", "m", "https://text.example/v1/chat", "set"},
      {"k", "m", "HTTPS://text.example/v1/chat", "set"},
      {"k", "m", "http://text.example/v1/chat", std::string(kTextInsecureText)},
      {"k", "m", "https://user@text.example/", std::string(kTextInsecureText)},
      {"k", "m", "https://:pw@text.example/", std::string(kTextInsecureText)},
      {"k", "m", "text.example/v1", std::string(kTextBadEndpointText)},
      {"k", "m", "https://text example", std::string(kTextBadEndpointText)},
  };
  for (const auto& c : cases) {
    ScopedEnv key(kTextApiKeyVariable, c.key), model(kTextModelVariable, c.model),
        endpoint(kTextEndpointVariable, c.endpoint);
    const auto got = text_provider_from_env();
    const std::string seen = !got ? got.error() : *got ? "set" : "none";
    EXPECT_EQ(seen, c.want) << c.key.value_or("-") << " " << c.model.value_or("-") << " "
                            << c.endpoint.value_or("-");
    auto hosted = Provider::hosted("https://account.example", kGrant);
    EXPECT_EQ(hosted.has_value(), c.want == "none" || c.want == "set");
  }
  // The values are kept as set, surrounding white space included.
  ScopedEnv key(kTextApiKeyVariable, " k\n"), model(kTextModelVariable, "m "),
      endpoint(kTextEndpointVariable, "https://text.example/");
  const auto got = text_provider_from_env();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->api_key, " k\n");
  EXPECT_EQ((*got)->model, "m ");
}

class UvoText : public testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountDouble::start({.https = true});
    ASSERT_TRUE(started) << started.error();
    chat = std::move(*started);
    chat->route("POST", "/v1/chat", [this](const quillory_testing::account::Request&) {
      std::lock_guard lock(mu);
      if (replies.empty()) return Reply::error(500, "no reply scripted");
      Reply r = std::move(replies.front());
      replies.erase(replies.begin());
      return r;
    });
  }

  Provider provider(std::string api_key = kKey) {
    ScopedEnv key(kTextApiKeyVariable, api_key), model(kTextModelVariable, "writer-1"),
        endpoint(kTextEndpointVariable, chat->url() + "/v1/chat");
    auto p = Provider::hosted("https://account.example", kGrant);
    EXPECT_TRUE(p) << p.error();
    return std::move(*p);
  }

  void reply(Reply r) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(r));
  }

  std::expected<std::string, std::string> text(const Provider& p, std::string target = "e2") {
    return runtime.block_on(p.text(kGoal, observation, target));
  }

  static constexpr const char* kKey = "sk-text-Pq7";
  static constexpr const char* kGoal = "Write a greeting in the message box";
  const json::Value observation{
      {"app", "Mail"},
      {"elements",
       {{{"id", "e1"}, {"role", "Entry"}, {"label", "To"}, {"value", "ann@example.com"}},
        {{"id", "e2"},
         {"role", "Entry"},
         {"label", "Message"},
         {"enabled", true},
         {"actions", {"TYPE_TEXT"}}}}}};
  NoTextEnv env;
  SecretWatch watch{{kKey, kGrant}};
  rt::Runtime runtime{{.worker_threads = 2}};
  std::unique_ptr<AccountDouble> chat;
  std::mutex mu;
  std::vector<Reply> replies;
};

TEST_F(UvoText, TheRequestCarriesTheGoalAndTheOneTargetElement) {
  Provider p = provider();
  reply(chat_reply(R"({"text":"Hello Ann"})",
                   {{"usage", {{"input_tokens", 100}}}, {"billing", {{"cost_usd", 0.5}}}}));
  auto typed = text(p);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(*typed, "Hello Ann");
  const auto seen = chat->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bearer(), kKey);
  const std::string user =
      R"({"field":{"actions":["TYPE_TEXT"],"enabled":true,"id":"e2","label":"Message","role":"Entry"},"goal":")" +
      std::string(kGoal) + "\"}";
  const json::Value want{
      {"max_tokens", 1024},
      {"messages", json::Value::array({{{"content", kTextSystemPrompt}, {"role", "system"}},
                                       {{"content", user}, {"role", "user"}}})},
      {"model", "writer-1"},
      {"response_format", {{"type", "json_object"}}}};
  EXPECT_EQ(seen[0].body, json::write(want));
  EXPECT_EQ(kTextSystemPrompt.size(), 270u);
  EXPECT_EQ(p.take_calls(), 1u);
  EXPECT_EQ(p.cost_nanos(), 500000000u);
  EXPECT_EQ(p.part_bytes(), kMaxPartBytes);  // about 6 bytes a token
}

TEST_F(UvoText, AnswersAreCheckedBeforeAnythingIsTyped) {
  Provider p = provider();
  const std::string a2000(2000, 'a');
  struct Case {
    Reply reply;
    std::string want;  // the value, or the refusal
  };
  std::vector<Case> cases;
  cases.push_back({chat_reply(R"({"text":"  Ann  "})"), "  Ann  "});
  cases.push_back({chat_reply("{\"text\":\"" + a2000 + "\"}"), a2000});
  cases.push_back({chat_reply("{\"text\":\"" + a2000 + "a\"}"), std::string(kInvalidValueText)});
  cases.push_back({chat_reply("{\"text\":\"\u00e4\u00e4\"}"), "\u00e4\u00e4"});
  cases.push_back({chat_reply(R"({"text":"a\nb"})"), std::string(kInvalidValueText)});
  cases.push_back({chat_reply(R"({"text":"a\tb"})"), std::string(kInvalidValueText)});
  cases.push_back({chat_reply(R"({"text":"   "})"), std::string(kInvalidValueText)});
  cases.push_back({chat_reply(R"({"text":5})"), std::string(kInvalidValueText)});
  cases.push_back({chat_reply(R"({"value":"Ann"})"), std::string(kInvalidValueText)});
  cases.push_back({chat_reply(R"({"text":"Ann","x":1})"), std::string(kExtraFieldsText)});
  cases.push_back({chat_reply(R"({})"), std::string(kExtraFieldsText)});
  cases.push_back({chat_reply(R"(["Ann"])"), std::string(kExtraFieldsText)});
  cases.push_back({chat_reply("Hello Ann"), std::string(kContentJsonText)});
  cases.push_back({Reply::json({{"id", 1}}), std::string(kNoContentText)});
  cases.push_back({Reply::json({{"choices", json::Value::array()}}), std::string(kNoContentText)});
  cases.push_back(
      {Reply::json({{"choices", {{{"message", {{"content", 5}}}}}}}), std::string(kNoContentText)});
  cases.push_back({Reply::error(401, "bad key"), "Uvo refused the call (HTTP 401): bad key"});
  cases.push_back({Reply::empty(401), "Inference provider returned HTTP 401; no new input was sent"});
  for (auto& c : cases) {
    reply(std::move(c.reply));
    auto got = text(p);
    EXPECT_EQ(got ? *got : got.error(), c.want);
  }
}

TEST_F(UvoText, RefusedWithNothingSent) {
  EXPECT_EQ(error_of(text(provider(), "e9")), "Unknown text target");
  // A key ending in a line feed is kept as set and cannot go into a header.
  EXPECT_EQ(error_of(text(provider(std::string(kKey) + "\n"))),
            "Inference connection failed; no new input was sent");
  auto without = Provider::hosted("https://account.example", kGrant);
  ASSERT_TRUE(without);
  EXPECT_EQ(
      error_of(runtime.block_on(without->text(kGoal, observation, "e2"))),
      "TYPE_TEXT needs an exact text_values entry or a configured text provider; returning to the planner");
  EXPECT_TRUE(chat->requests().empty());
}

}  // namespace
}  // namespace quillory::account::uvo
