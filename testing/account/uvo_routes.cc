#include "testing/account/uvo_routes.h"

#include "testing/locked.h"

#include <algorithm>
#include <utility>

namespace quillory_testing::account {

json::Value uvo_answers(const json::Value& request, const std::map<std::string, std::string>& choices,
                        double confidence, const std::map<std::string, double>& nouls) {
  json::Value answers = json::Value::object();
  const auto questions = request.find("questions");
  if (questions == request.end() || !questions->is_object()) return answers;
  for (const auto& [name, q] : questions->items()) {
    if (q.value("type", "") == "noul") {
      const auto it = nouls.find(name);
      answers[name] = {{"noul", it == nouls.end() ? 0.0 : it->second}};
      continue;
    }
    const auto criteria = q.find("criteria");
    if (criteria == q.end() || !criteria->is_object() || criteria->empty()) continue;
    const auto scripted = choices.find(name);
    const std::string chosen = scripted != choices.end() ? scripted->second : criteria->begin().key();
    // The chosen option is the most probable one (ties allowed), whatever
    // the confidence given.
    const auto n = static_cast<double>(criteria->size());
    const double mine = std::max(confidence, 1.0 / n);
    json::Value probabilities = json::Value::object();
    for (const auto& [option, _] : criteria->items()) {
      probabilities[option] = option == chosen ? mine : (1.0 - mine) / (n - 1);
    }
    answers[name] = {
        {"choice", chosen}, {"confidence", confidence}, {"probabilities", std::move(probabilities)}};
  }
  return answers;
}

void UvoRoutes::choose(std::string question, std::string option) {
  std::lock_guard lock(mu_);
  choices_[std::move(question)] = std::move(option);
}

void UvoRoutes::set_noul(std::string question, double probability) {
  std::lock_guard lock(mu_);
  nouls_[std::move(question)] = probability;
}

void UvoRoutes::set_confidence(double confidence) { set_locked(mu_, confidence_, confidence); }

void UvoRoutes::set_extra(json::Value extra) { set_locked(mu_, extra_, std::move(extra)); }

void UvoRoutes::push_reply(Reply reply) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(reply));
}

void UvoRoutes::set_handler(std::function<std::optional<Reply>(const json::Value&)> handler) {
  set_locked(mu_, handler_, std::move(handler));
}

std::vector<json::Value> UvoRoutes::bodies() const { return copy_locked(mu_, bodies_); }

Reply UvoRoutes::vornish(const Request& request) {
  if (!request.bears(options_.grant)) return Reply::error(401, "Invalid grant");
  const json::Value body = request.json().value_or(json::Value());
  std::function<std::optional<Reply>(const json::Value&)> handler;
  {
    std::lock_guard lock(mu_);
    bodies_.push_back(body);
    if (!queue_.empty()) {
      Reply next = std::move(queue_.front());
      queue_.erase(queue_.begin());
      return next;
    }
    handler = handler_;
  }
  if (handler) {
    if (auto reply = handler(body)) return std::move(*reply);
  }
  std::lock_guard lock(mu_);
  json::Value answer = extra_;
  answer["answers"] = uvo_answers(body, choices_, confidence_, nouls_);
  return Reply::json(answer);
}

std::shared_ptr<UvoRoutes> install_uvo_routes(AccountDouble& server, UvoRoutesOptions options) {
  auto routes = std::make_shared<UvoRoutes>(std::move(options));
  server.route("POST", "/v1/uvo/vornish", [routes](const Request& r) { return routes->vornish(r); });
  return routes;
}

Reply chat_reply(std::string content, json::Value extra) {
  json::Value answer = std::move(extra);
  answer["choices"] =
      json::Value::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}});
  return Reply::json(answer);
}

}  // namespace quillory_testing::account
