#pragma once

// The hosted planner of the account server on an AccountDouble:
//   POST /v1/uvo/vornish (Bearer grant) → {"answers": {...}} for every question
// of the request, each choice question answered with its scripted option
// (else its first one) and probabilities that favour it; optional "usage"
// and "billing" members; scripted replies (429, 503, 413, a stall, a huge
// body, …) sent first, one per request, in order.
//
//   auto uvo = install_uvo_routes(*account, {.grant = "g-1"});
//   uvo->choose("operation", "CLICK");
//   uvo->choose("click_target", "e3");
//   uvo->push_reply(Reply::error(503, "busy"));   // the first request gets this
//   uvo->set_extra({{"billing", {{"cost_usd", 0.0021}}}});
//
// And the answer of a chat-style text endpoint: chat_reply(R"({"text":"Ann"})").
//
// Thread-safety: every member may be called from any thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/account/account_double.h"

namespace quillory_testing::account {

struct UvoRoutesOptions {
  std::string grant;  // the bearer accepted (else 401); empty: any bearer
};

// The answers a planner gives to every question of `request`: for a choice
// question the option in `choices` under its name (else the first option)
// with `confidence` and the rest of the probability spread over the other
// options; for a yes-no question the probability in `nouls` (else 0).
json::Value uvo_answers(const json::Value& request, const std::map<std::string, std::string>& choices,
                        double confidence, const std::map<std::string, double>& nouls);

class UvoRoutes {
 public:
  explicit UvoRoutes(UvoRoutesOptions options) : options_(std::move(options)) {}

  void choose(std::string question, std::string option);
  void set_noul(std::string question, double probability);
  void set_confidence(double confidence);
  // Members added to every scripted answer ("usage", "billing").
  void set_extra(json::Value extra);
  // Sent, in order, to the next requests instead of an answer.
  void push_reply(Reply reply);
  // Decides the reply of a request after the queue is spent; none: answer it.
  void set_handler(std::function<std::optional<Reply>(const json::Value& request)> handler);

  // The request bodies received, in order.
  std::vector<json::Value> bodies() const;

  Reply vornish(const Request& request);

 private:
  mutable std::mutex mu_;  // guards everything below
  UvoRoutesOptions options_;
  std::map<std::string, std::string> choices_;
  std::map<std::string, double> nouls_;
  double confidence_ = 0.9;
  json::Value extra_ = json::Value::object();
  std::vector<Reply> queue_;
  std::function<std::optional<Reply>(const json::Value&)> handler_;
  std::vector<json::Value> bodies_;
};

std::shared_ptr<UvoRoutes> install_uvo_routes(AccountDouble& server, UvoRoutesOptions options = {});

// A chat-completion answer whose first choice's message holds `content`.
Reply chat_reply(std::string content, json::Value extra = json::Value::object());

}  // namespace quillory_testing::account
