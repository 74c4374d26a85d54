#include "app/agent/planner/uvo.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "app/shared/account/internal/json_fields.h"
#include "base/log/log.h"
#include "base/net/http.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::account::uvo {
namespace {

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::uvo"); }

constexpr std::array<std::string_view, 13> kSearchPrefixes{
    "search", "pesquis",  "busca",  "buscar", "procur",  "filter", "filtr",
    "select", "selecion", "choose", "escolh", "type to", "digite"};

// Opening and closing quotation marks a goal may put around a short label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kQuotes{{
    {"\"", "\""},
    {"'", "'"},
    {"\u201c", "\u201d"},
    {"\u2018", "\u2019"},
    {"\u00ab", "\u00bb"},
}};

struct Goal {
  std::string padded;   // " " + plain form + " "
  std::string lowered;  // lower-cased, punctuation kept
};

bool matches(const Goal& goal, std::string_view t) {
  const std::string p = plain(t);
  const std::size_t n = text::count_scalars(p);
  if (n == 0) return false;
  if (n <= 2) {
    for (const auto& [open, close] : kQuotes) {
      if (goal.lowered.find(std::string(open) + p + std::string(close)) != std::string::npos) return true;
    }
    return false;
  }
  return goal.padded.find(" " + p + " ") != std::string::npos;
}

}  // namespace

std::string plain(std::string_view s) {
  const std::string lower = text::to_lower(s);
  std::string out;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(lower, pos);
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      word.append(lower, start, pos - start);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool search_label(std::string_view label) {
  const std::string p = plain(label);
  for (const auto prefix : kSearchPrefixes)
    if (p.starts_with(prefix)) return true;
  return false;
}

bool named(std::string_view goal, std::string_view label, std::string_view context) {
  const Goal g{" " + plain(goal) + " ", text::to_lower(goal)};
  return matches(g, label) || (!search_label(label) && matches(g, context));
}

bool forbidden(std::string_view label, std::span<const std::string> forbidden_labels) {
  const std::string lower = text::to_lower(label);
  for (const auto& f : forbidden_labels)
    if (lower.find(text::to_lower(text::trim(f))) != std::string::npos) return true;
  return false;
}

std::size_t hidden_controls(const json::Value& observation, std::span<const std::string> forbidden_labels) {
  const json::Value& list = internal::member(observation, "elements");
  if (!list.is_array()) return 0;
  std::size_t count = 0;
  for (const auto& e : list) {
    const json::Value& actions = internal::member(e, "actions");
    if (!internal::flag(e, "enabled") || !actions.is_array() || actions.empty()) continue;
    if (forbidden(internal::string_of(e, "label"), forbidden_labels)) ++count;
  }
  return count;
}

// ---- The planner request ------------------------------------------------

namespace {

constexpr std::array<std::string_view, 6> kCheckableRoles{
    "Switch", "CheckBox", "RadioButton", "ToggleButton", "MenuItemRadio", "MenuItemCheckbox"};
constexpr std::array<std::string_view, 6> kExpandableRoles{"ComboBox",    "MenuButton", "DisclosureTriangle",
                                                           "PopUpButton", "TreeItem",   "Row"};
constexpr std::array<std::string_view, 4> kCheckedValues{"1", "on", "true", "mixed"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kOperationDescriptions{{
    {"WAIT", "Wait briefly for a useful UI transition"},
    {"DONE", "All requirements of the goal are visibly satisfied"},
    {"BLOCKED", "No supported operation can make progress; ask the planner for help"},
    {"CLICK", "Invoke a visible control: a button, a link, a menu item, an option or a suggestion"},
    {"TYPE_TEXT", "Replace the text of an editable field with a supplied value"},
    {"SELECT",
     "Choose a supplied value in the option list of a pop-up button (not a suggestion of a text field)"},
    {"SCROLL", "Scroll a list, table or page down to show content that is not visible yet"},
    {"SCROLL_UP", "Scroll a list, table or page up to show content above"},
}};

const json::Value kNull = nullptr;

using internal::flag;
using internal::member;
using internal::string_of;

bool role_is(std::string_view role, std::string_view want) { return internal::ascii_equal_nocase(role, want); }

template <std::size_t N>
bool role_in(std::string_view role, const std::array<std::string_view, N>& roles) {
  for (const auto r : roles)
    if (role_is(role, r)) return true;
  return false;
}

bool has_action(const json::Value& element, std::string_view op) {
  const json::Value& actions = member(element, "actions");
  if (!actions.is_array()) return false;
  for (const auto& a : actions)
    if (a.is_string() && a.get_ref<const std::string&>() == op) return true;
  return false;
}

std::string lowered_trim(std::string_view s) { return text::to_lower(text::trim(s)); }

std::string lower_ascii(std::string_view s) { return text::ascii_lower(s); }

// A decimal value number with an optional leading "+".
std::optional<std::size_t> value_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

struct Candidate {
  std::string id;
  std::string_view operation;
  int rank = 0;
};

json::Value target_object(const json::Value& element, std::optional<std::string_view> replacement) {
  json::Value t = json::Value::object();
  t["label"] = shortened(element, "label", kLabelChars);
  t["role"] = member(element, "role");
  const std::string value = shortened(element, "value", kValueChars);
  if (!value.empty() && !role_in(string_of(element, "role"), kCheckableRoles)) t["value"] = value;
  const std::string context = shortened(element, "context", kContextChars);
  if (!context.empty()) t["context"] = context;
  if (const json::Value& pos = member(element, "position"); pos.is_string()) t["position"] = pos;
  const auto words = states(element);
  if (!words.empty()) {
    std::string joined;
    for (const auto w : words) {
      if (!joined.empty()) joined += ", ";
      joined += w;
    }
    t["state"] = joined;
  }
  if (replacement) t["replacement"] = std::string(*replacement);
  return t;
}

json::Value question(std::string_view type, json::Value criteria, json::Value instructions) {
  return {{"type", type}, {"criteria", std::move(criteria)}, {"instructions", std::move(instructions)}};
}

// The offered operations and their target lists for `elements`.
std::expected<TargetLists, std::string> offer(const Inputs& in, std::string_view goal_text,
                                              std::span<const json::Value> elements) {
  TargetLists lists;
  std::vector<Candidate> candidates;
  std::vector<std::string> wanted;  // text values, trimmed and lower-cased
  for (const auto& v : in.text_values) wanted.push_back(lowered_trim(v));
  const bool values = !in.text_values.empty();

  for (const json::Value& e : elements) {
    const std::string_view label = string_of(e, "label");
    const bool chrome = flag(e, "chrome");
    if (!flag(e, "enabled") || flag(e, "password") || forbidden(label, in.forbidden_labels)) continue;
    if (chrome && !named(goal_text, label, "")) continue;
    const json::Value& id_value = member(e, "id");
    if (!id_value.is_string()) return std::unexpected(std::string(kNoIdText));
    const std::string& id = id_value.get_ref<const std::string&>();
    const std::string_view role = string_of(e, "role");
    const std::string_view context = string_of(e, "context");

    const auto value_path = [&](std::string_view op) {
      const std::string v = lowered_trim(string_of(e, "value"));
      if (!v.empty() && std::ranges::find(wanted, v) != wanted.end()) return;
      auto rank = value_rank(e, goal_text, in.recent_actions);
      if (!rank && op == "TYPE_TEXT") return;
      candidates.push_back({id, op, rank.value_or(0)});
    };

    for (const std::string_view op : kElementOperations) {
      if (!has_action(e, op)) continue;
      if (op == "TYPE_TEXT") {
        if (chrome) continue;
        if (role_is(role, "ComboBox") || search_label(label)) {
          const bool ok = named(goal_text, label, context) || (flag(e, "focused") && !search_label(label));
          if (!ok) continue;
        }
        if (!values) {
          lists[std::string(op)].push_back(id);
        } else {
          value_path(op);
        }
      } else if (op == "SELECT") {
        if (chrome || !values) continue;
        value_path(op);
      } else {
        lists[std::string(op)].push_back(id);
      }
    }
  }

  int best = -1;
  for (const auto& c : candidates) best = std::max(best, c.rank);
  for (const auto& c : candidates) {
    if (c.rank != best) continue;
    auto& list = lists[std::string(c.operation)];
    for (std::size_t n = 1; n <= in.text_values.size(); ++n) list.push_back(c.id + ":" + std::to_string(n));
  }
  std::erase_if(lists, [](const auto& entry) { return entry.second.empty(); });
  return lists;
}

}  // namespace

std::string shortened(const json::Value& element, std::string_view field, std::size_t max) {
  const std::string_view s = string_of(element, field);
  std::string out;
  std::size_t chars = 0;
  bool space = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(s, pos);
    if (text::is_white_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) {
      if (chars == max) return out + "\u2026";
      out += ' ';
      ++chars;
      space = false;
    }
    if (chars == max) return out + "\u2026";
    out.append(s, start, pos - start);
    ++chars;
  }
  return out;
}

std::vector<std::string_view> states(const json::Value& element) {
  std::vector<std::string_view> words;
  const std::string_view role = string_of(element, "role");
  if (role_in(role, kCheckableRoles)) {
    const json::Value& value = member(element, "value");
    const bool checked =
        value.is_string() &&
        std::ranges::find(kCheckedValues, value.get_ref<const std::string&>()) != kCheckedValues.end();
    words.push_back(checked ? "checked" : "not checked");
  }
  if (const json::Value& expanded = member(element, "expanded"); expanded.is_boolean()) {
    if (expanded.get<bool>()) {
      words.push_back("open");
    } else if (role_in(role, kExpandableRoles)) {
      words.push_back("closed");
    }
  }
  if (flag(element, "selected")) words.push_back("selected");
  if (flag(element, "focused")) words.push_back("focused");
  if (const json::Value& enabled = member(element, "enabled"); enabled.is_boolean() && !enabled.get<bool>()) {
    words.push_back("disabled");
  }
  if (flag(element, "chrome")) words.push_back("browser");
  return words;
}

std::string line(const json::Value& element) {
  static constexpr std::array<std::string_view, 7> kNoValueRoles{
      "Switch", "Heading", "CheckBox", "RadioButton", "ToggleButton", "MenuItemRadio", "MenuItemCheckbox"};
  std::vector<std::string> parts;
  const json::Value& actions = member(element, "actions");
  const bool actionable = actions.is_array() && !actions.empty();
  const std::string_view role = string_of(element, "role");
  if (actionable) {
    parts.push_back("[" + std::string(string_of(element, "id")) + "] " + std::string(role));
  } else if (!role_is(role, "Text")) {
    parts.emplace_back(role);
  }
  const std::string label = shortened(element, "label", kLabelChars);
  if (!label.empty()) parts.push_back(label);
  const std::string value = shortened(element, "value", kValueChars);
  if (!value.empty() && value != label && !role_in(role, kNoValueRoles)) {
    parts.push_back(!actionable && label.empty() ? value : "= " + value);
  }
  const std::string context = shortened(element, "context", kContextChars);
  if (!context.empty() && context != label) parts.push_back("\u00b7 context: " + context);
  if (const json::Value& pos = member(element, "position"); actionable && pos.is_string()) {
    parts.push_back("\u00b7 " + pos.get<std::string>());
  }
  const auto words = states(element);
  if (!words.empty()) {
    std::string joined = "{";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += words[i];
    }
    parts.push_back(joined + "}");
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

std::optional<int> value_rank(const json::Value& element, std::string_view goal_text,
                              std::span<const json::Value> recent_actions) {
  const std::string_view label = string_of(element, "label");
  const std::string_view first = text::truncate_scalars(label, kActionLabelChars);
  const json::Value& role = member(element, "role");
  bool done = false;
  for (const auto& a : recent_actions) {
    const std::string_view op = string_of(a, "operation");
    const json::Value& action_label = member(a, "label");
    if ((op == "SELECT" || op == "TYPE_TEXT") && flag(a, "ok") && member(a, "role") == role &&
        action_label.is_string() && action_label.get_ref<const std::string&>() == first) {
      done = true;
      break;
    }
  }
  if (named(goal_text, label, string_of(element, "context"))) return done ? 0 : 2;
  if (flag(element, "focused") && !search_label(label)) return done ? 0 : 1;
  if (role_is(string_of(element, "role"), "ComboBox") || search_label(label)) return std::nullopt;
  return 0;
}

std::expected<Request, std::string> request(const Inputs& in, const json::Value& observation) {
  const json::Value& elements = member(observation, "elements");
  if (!elements.is_array()) return std::unexpected(std::string(kInvalidObservationText));
  const auto& list = elements.get_ref<const json::Value::array_t&>();
  return request(in, member(observation, "app"), member(observation, "window"),
                 std::span<const json::Value>(list.data(), list.size()));
}

std::expected<Request, std::string> request(const Inputs& in, const json::Value& app,
                                            const json::Value& window,
                                            std::span<const json::Value> elements) {
  const std::string goal_text = std::string(in.goal) + " " + std::string(in.finish);
  auto lists = offer(in, goal_text, elements);
  if (!lists) return std::unexpected(lists.error());

  std::map<std::string_view, const json::Value*> table;
  for (const auto& e : elements) {
    const json::Value& id = member(e, "id");
    if (id.is_string()) table[id.get_ref<const std::string&>()] = &e;
  }

  json::Value criteria = json::Value::object();
  for (const auto& [op, description] : kOperationDescriptions) {
    if (op == "WAIT" || op == "DONE" || op == "BLOCKED" || lists->contains(op))
      criteria[std::string(op)] = description;
  }
  json::Value questions = json::Value::object();
  questions["operation"] = question("choice", std::move(criteria),
                                    {{"goal", in.goal}, {"finish", in.finish}, {"rules", kStepRules}});

  const std::string target_rules = std::string(kTargetRules) + " " + std::string(kStepRules);
  for (const auto& [op, keys] : *lists) {
    json::Value targets = json::Value::object();
    for (const auto& key : keys) {
      const std::size_t colon = key.find(':');
      const std::string_view id = std::string_view(key).substr(0, colon);
      std::optional<std::string_view> replacement;
      if (colon != std::string::npos) {
        const auto n = value_number(std::string_view(key).substr(colon + 1));
        if (n && *n >= 1 && *n <= in.text_values.size()) replacement = in.text_values[*n - 1];
      }
      const auto it = table.find(id);
      targets[key] = target_object(it == table.end() ? kNull : *it->second, replacement);
    }
    questions[lower_ascii(op) + "_target"] =
        question("choice", std::move(targets),
                 {{"goal", in.goal}, {"finish", in.finish}, {"operation", op}, {"rules", target_rules}});
  }
  if (lists->contains("CLICK")) {
    questions["consequential"] = question("noul", {{"true", kConsequenceTrue}, {"false", kConsequenceFalse}},
                                          {{"goal", in.goal}, {"question", kConsequenceQuestion}});
    questions["authorized"] =
        question("noul", {{"true", kAuthorizationTrue}, {"false", kAuthorizationFalse}},
                 {{"goal", in.goal}, {"finish", in.finish}, {"question", kAuthorizationQuestion}});
  }

  json::Value screen = json::Value::array();
  for (const auto& e : elements) {
    std::string l = line(e);
    if (!l.empty()) screen.push_back(std::move(l));
  }
  json::Value recent = json::Value::array();
  const std::size_t skip =
      in.recent_actions.size() > kRecentActions ? in.recent_actions.size() - kRecentActions : 0;
  for (std::size_t i = skip; i < in.recent_actions.size(); ++i) recent.push_back(in.recent_actions[i]);

  Request out;
  out.body = {{"model", in.model},
              {"state",
               {{"app", app},
                {"window", window},
                {"screen", std::move(screen)},
                {"recent_actions", std::move(recent)}}},
              {"questions", std::move(questions)}};
  out.targets = std::move(*lists);
  return out;
}

// ---- Parts of a screen ---------------------------------------------------

namespace {

struct Measure {
  std::size_t bytes = 0;
  std::size_t largest = 0;  // keys of the longest target list
  bool offers = false;
};

std::expected<Measure, std::string> measure(const Builder& build, std::span<const json::Value> slice) {
  auto built = build(slice);
  if (!built) return std::unexpected(built.error());
  Measure m{.bytes = json::write(built->body).size(), .offers = !built->targets.empty()};
  for (const auto& [op, keys] : built->targets) m.largest = std::max(m.largest, keys.size());
  return m;
}

bool fits(const Measure& m, std::size_t budget) { return m.bytes <= budget && m.largest <= kMaxTargets; }

std::vector<std::string_view> action_names(const json::Value& element) {
  std::vector<std::string_view> names;
  const json::Value& actions = member(element, "actions");
  if (!actions.is_array()) return names;
  for (const auto& a : actions)
    if (a.is_string()) names.emplace_back(a.get_ref<const std::string&>());
  return names;
}

std::vector<Part> greedy(std::span<const json::Value> elements, std::size_t budget, std::size_t base) {
  std::vector<Part> out;
  std::map<std::string, std::size_t, std::less<>> counts;
  std::size_t lo = 0;
  std::size_t running = base;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto names = action_names(elements[i]);
    const std::size_t estimate =
        (json::write(elements[i]).size() + 1) * (std::min<std::size_t>(names.size(), 2) + 1);
    bool full = false;
    for (const auto name : names) {
      const auto it = counts.find(name);
      if (it != counts.end() && it->second >= kGreedyActionCap) full = true;
    }
    if (i > lo && (running + estimate > budget || full)) {
      out.push_back({lo, i});
      counts.clear();
      running = base;
      lo = i;
    }
    for (const auto name : names) ++counts[std::string(name)];
    running += estimate;
  }
  out.push_back({lo, elements.size()});
  return out;
}

}  // namespace

std::expected<std::vector<Part>, std::string> parts(std::span<const json::Value> elements, std::size_t budget,
                                                    const Builder& build) {
  const auto whole = measure(build, elements);
  if (!whole) return std::unexpected(whole.error());
  if (fits(*whole, budget)) return std::vector<Part>{{0, elements.size()}};
  const auto empty = measure(build, elements.subspan(0, 0));
  if (!empty) return std::unexpected(empty.error());

  std::vector<Part> stack = greedy(elements, budget, empty->bytes);
  std::vector<std::pair<Part, bool>> kept;  // with whether it offers anything
  while (!stack.empty()) {
    const Part p = stack.back();
    stack.pop_back();
    const auto m = measure(build, elements.subspan(p.lo, p.hi - p.lo));
    if (!m) return std::unexpected(m.error());
    if (fits(*m, budget) || p.hi - p.lo <= 1) {
      kept.emplace_back(p, m->offers);
      continue;
    }
    const std::size_t mid = p.lo + (p.hi - p.lo) / 2;
    stack.push_back({mid, p.hi});
    stack.push_back({p.lo, mid});
  }
  std::ranges::sort(kept, {}, [](const auto& k) { return k.first.lo; });
  std::vector<Part> out;
  for (const auto& [p, offers] : kept)
    if (offers) out.push_back(p);
  if (out.empty()) out.push_back(kept.front().first);
  return out;
}

// ---- Decisions -----------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 23> kConsequentialWords{
    "send",    "submit",   "pay",       "pay now",     "purchase",        "buy",
    "buy now", "checkout", "check out", "place order", "transfer",        "delete",
    "publish", "approve",  "enviar",    "pagar",       "excluir",         "apagar",
    "comprar", "aprovar",  "publicar",  "transferir",  "finalizar compra"};

// A finite number in [0, 1] (integers count).
std::optional<double> unit(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
  return d;
}

std::unexpected<std::string> invalid_choice() { return std::unexpected(std::string(kInvalidChoiceText)); }

// 0 an element operation, then DONE, WAIT, BLOCKED.
int operation_class(std::string_view op) {
  if (op == "BLOCKED") return 0;
  if (op == "WAIT") return 1;
  if (op == "DONE") return 2;
  return 3;
}

double score(const Pick& p) {
  return p.target_confidence ? p.confidence * *p.target_confidence : p.confidence;
}

// Whether `a` ranks above `b`.
bool better(const PartPick& a, const PartPick& b) {
  const int ca = operation_class(a.pick.operation), cb = operation_class(b.pick.operation);
  if (ca != cb) return ca > cb;
  // A total order of doubles, as std::strong_order gives.
  const auto order = std::strong_order(score(a.pick), score(b.pick));
  if (order != 0) return order > 0;
  return a.start < b.start;
}

bool agreement(const json::Value& probabilities, const json::Value& criteria, const std::string& chosen) {
  const auto label_of = [&](const std::string& key) {
    return lowered_trim(string_of(member(criteria, key), "label"));
  };
  const std::string mine = label_of(chosen);
  const bool merge = chosen.find(':') == std::string::npos && text::count_scalars(mine) >= 3;
  double total = 0;
  double other = 0;
  for (const auto& [key, p] : probabilities.items()) {
    const double v = p.get<double>();
    if (key == chosen) {
      total += v;
      continue;
    }
    if (merge) {
      const std::string theirs = label_of(key);
      if (text::count_scalars(theirs) >= 3 &&
          (mine.find(theirs) != std::string::npos || theirs.find(mine) != std::string::npos)) {
        total += v;
        continue;
      }
    }
    other = std::max(other, v);
  }
  return total >= 2 * other && total >= 0.5;
}

std::string two_digits(double v) { return fmt::format("{:.2f}", v); }

std::string uncertain(std::string_view what, double confidence, double threshold, std::size_t hidden,
                      std::size_t picks) {
  std::string out = fmt::format(
      "Uvo was uncertain: it chose {} with confidence {}, under min_confidence {}; no new "
      "input was sent",
      what, two_digits(confidence), two_digits(threshold));
  if (hidden > 0) {
    out += fmt::format("; forbidden_labels hid {} controls (a forbidden part matches any part of a label)",
                       hidden);
  }
  if (picks >= 2) out += fmt::format("; the screen went to Uvo in {} parts", picks);
  return out;
}

}  // namespace

std::expected<Choice, std::string> choice(const json::Value& answer, std::span<const std::string> offered) {
  const json::Value& chosen = member(answer, "choice");
  const auto confidence = unit(member(answer, "confidence"));
  if (!chosen.is_string() || !confidence) return invalid_choice();
  // Elements that share an id offer it twice; the question names it once.
  std::vector<std::string_view> options;
  for (const auto& o : offered)
    if (std::ranges::find(options, o) == options.end()) options.push_back(o);
  const json::Value& probabilities = member(answer, "probabilities");
  if (!probabilities.is_object() || options.empty() || probabilities.size() != options.size())
    return invalid_choice();
  const std::string& option = chosen.get_ref<const std::string&>();
  if (std::ranges::find(options, option) == options.end()) return invalid_choice();
  double sum = 0;
  for (const auto& o : options) {
    const auto it = probabilities.find(o);
    if (it == probabilities.end() || !unit(*it)) return invalid_choice();
    sum += it->get<double>();
  }
  if (std::abs(sum - 1.0) > kSumTolerance) return invalid_choice();
  const double mine = probabilities.at(option).get<double>();
  for (const auto& o : options)
    if (probabilities.at(o).get<double>() > mine + kTieTolerance) return invalid_choice();
  return Choice{option, *confidence};
}

std::expected<Pick, std::string> pick(const json::Value& response, const json::Value& request,
                                      const TargetLists& targets) {
  const json::Value& questions = member(request, "questions");
  const json::Value& criteria = member(member(questions, "operation"), "criteria");
  if (!criteria.is_object()) return std::unexpected(std::string(kInvalidRequestText));
  std::vector<std::string> operations;
  for (const auto& [key, _] : criteria.items()) operations.push_back(key);
  const json::Value& answers = member(response, "answers");
  const json::Value& operation_answer = member(answers, "operation");
  auto op = choice(operation_answer, operations);
  if (!op) return std::unexpected(op.error());
  logger()->info("uvo: operation (probabilities: {})",
                 json::write(member(operation_answer, "probabilities")));

  Pick out;
  out.operation = op->option;
  out.confidence = op->confidence;
  out.consequential = unit(member(member(answers, "consequential"), "noul")).value_or(0);
  out.authorized = unit(member(member(answers, "authorized"), "noul")).value_or(0);
  const auto list = targets.find(out.operation);
  if (list == targets.end()) return out;

  const std::string name = lower_ascii(out.operation) + "_target";
  const json::Value& target_answer = member(answers, name);
  auto target = choice(target_answer, list->second);
  if (!target) return std::unexpected(target.error());
  out.target = target->option;
  out.target_confidence = target->confidence;
  out.agreement = agreement(member(target_answer, "probabilities"),
                            member(member(questions, name), "criteria"), out.target);
  return out;
}

bool consequential(std::string_view operation, std::string_view role, std::string_view label,
                   double probability) {
  if (operation != "CLICK") return false;
  if (probability >= 0.5) return true;
  if (!role_is(role, "Link") && !role_is(role, "MenuItem") && !role_is(role, "Button")) return false;
  const std::string words = plain(label) + " ";
  for (const auto w : kConsequentialWords)
    if (words.starts_with(std::string(w) + " ")) return true;
  return false;
}

std::expected<Decision, std::string> accept(std::span<const PartPick> picks, const json::Value& observation,
                                            const Rules& rules, std::uint64_t inference_ms) {
  const PartPick* best = &picks.front();
  for (const auto& p : picks)
    if (better(p, *best)) best = &p;
  const Pick& chosen = best->pick;

  std::string_view role, label;
  if (const json::Value& elements = member(observation, "elements"); elements.is_array()) {
    for (const auto& e : elements) {
      const json::Value& id = member(e, "id");
      if (id.is_string() && id.get_ref<const std::string&>() == chosen.target) {
        role = string_of(e, "role");
        label = string_of(e, "label");
        break;
      }
    }
  }
  const bool grave = consequential(chosen.operation, role, label, chosen.consequential);
  const bool scroll = chosen.operation == "SCROLL" || chosen.operation == "SCROLL_UP";
  const double threshold = grave    ? std::max(rules.min_confidence, kConsequentialThreshold)
                           : scroll ? std::min(rules.min_confidence, kScrollThreshold)
                                    : rules.min_confidence;
  const bool agreed = chosen.agreement && !grave;
  const bool value_op = chosen.operation == "SELECT" || chosen.operation == "TYPE_TEXT";

  Decision d{.target_confidence = chosen.target_confidence,
             .operation = chosen.operation,
             .target = chosen.target,
             .text = std::nullopt,
             .confidence = chosen.confidence,
             .inference_ms = inference_ms};
  if (operation_class(chosen.operation) < 3) return d;

  const auto refuse = [&](std::string_view what, double confidence) {
    return std::unexpected(uncertain(what, confidence, threshold,
                                     hidden_controls(observation, rules.forbidden_labels), picks.size()));
  };
  if (chosen.confidence < threshold) {
    const double floor = value_op ? kValueFloor : kOtherFloor;
    if (!agreed || chosen.confidence < floor) return refuse(chosen.operation, chosen.confidence);
  }
  if (chosen.target_confidence && !agreed && *chosen.target_confidence < threshold) {
    return refuse(chosen.target, *chosen.target_confidence);
  }
  if (grave && chosen.authorized < kAuthorizedThreshold) {
    return std::unexpected(
        fmt::format("Uvo chose a consequential action ({}: send, submit, pay, delete or similar), and the "
                    "goal does not clearly "
                    "ask for it (authorized {}, needs {}); no new input was sent. Do this step yourself only "
                    "if the user asked "
                    "for it",
                    chosen.target, two_digits(chosen.authorized), two_digits(kAuthorizedThreshold)));
  }
  if (value_op && !rules.text_values.empty()) {
    const std::size_t colon = chosen.target.find(':');
    if (colon == std::string::npos) return std::unexpected(std::string(kInvalidTextTargetText));
    const std::string_view digits = std::string_view(chosen.target).substr(colon + 1);
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || n < 1 ||
        n > rules.text_values.size()) {
      return std::unexpected(std::string(kInvalidTextChoiceText));
    }
    d.target = chosen.target.substr(0, colon);
    d.text = rules.text_values[n - 1];
  }
  return d;
}

// ---- The planner client --------------------------------------------------

struct Provider::Shared {
  Shared(http::ClientOptions client_options) : client(std::move(client_options)) {}

  std::string grant;  // a bearer token: never logged
  std::string endpoint;
  std::optional<TextProvider> text_provider;
  http::Client client;
  std::chrono::milliseconds request_limit{kRequestLimit};
  rt::Clock* clock = nullptr;

  std::atomic<std::uint64_t> cost_nanos{0};
  std::atomic<std::uint64_t> calls{0};
  mutable std::mutex ratio_mu;            // leaf lock
  std::optional<double> bytes_per_token;  // guarded by ratio_mu
};

namespace {

// `v` as an unsigned integer: truncated, 0 for negative or NaN values,
// saturated above the range.
std::uint64_t saturating(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

bool busy_status(unsigned status) { return status == 429 || status == 503 || status == 529; }

Refusal refused_status(const http::Response& answer) {
  const unsigned status = answer.status;
  const bool large = status == 413;
  if (answer.body_complete) {
    if (auto parsed = json::parse(answer.body); parsed && parsed->is_object()) {
      const json::Value& detail = member(*parsed, "detail");
      if (detail.is_string()) {
        const std::string& d = detail.get_ref<const std::string&>();
        if (!d.empty() && d.size() <= kMaxDetailBytes) {
          const bool model_refused = d.find("answered HTTP 400") != std::string::npos ||
                                     d.find("answered HTTP 422") != std::string::npos;
          return {fmt::format("Uvo refused the call (HTTP {}): {}", status, d), large || model_refused};
        }
      }
    }
  }
  return {fmt::format("Inference provider returned HTTP {}; no new input was sent", status), large};
}

void account(Provider::Shared& shared, const json::Value& answer, std::size_t request_bytes) {
  const json::Value& cost = member(member(answer, "billing"), "cost_usd");
  if (cost.is_number()) {
    const double usd = cost.get<double>();
    if (usd > 0) shared.cost_nanos.fetch_add(saturating(std::round(usd * 1e9)), std::memory_order_relaxed);
  }
  const json::Value& tokens = member(member(answer, "usage"), "input_tokens");
  if (!tokens.is_number_integer()) return;
  const bool positive =
      tokens.is_number_unsigned() ? tokens.get<std::uint64_t>() > 0 : tokens.get<std::int64_t>() > 0;
  if (!positive) return;
  const double ratio = static_cast<double>(request_bytes) / tokens.get<double>();
  std::lock_guard lock(shared.ratio_mu);
  if (!shared.bytes_per_token) {
    shared.bytes_per_token = ratio;
  } else if (ratio < *shared.bytes_per_token) {
    shared.bytes_per_token = ratio;
  }
}

asio::awaitable<std::expected<json::Value, Refusal>> exchange(std::shared_ptr<Provider::Shared> shared,
                                                              std::string address, std::string token,
                                                              json::Value body) {
  auto encoded = json::try_write(body);
  if (!encoded) co_return std::unexpected(Refusal{std::string(kEncodeText), false});
  if (encoded->size() > kMaxPartBytes) co_return std::unexpected(Refusal{std::string(kBudgetText), true});
  const std::size_t bytes = encoded->size();
  rt::Clock& clock = shared->clock != nullptr ? *shared->clock : rt::system_clock();

  http::Request request;
  request.method = http::Method::Post;
  request.url = std::move(address);
  request.headers.push_back(http::Header{"Authorization", "Bearer " + token, true});
  request.body = std::move(*encoded);
  request.content_type = "application/json";
  request.timeout = shared->request_limit;
  std::expected<http::Response, http::TransportError> answer;
  for (int attempt = 1;; ++attempt) {
    answer = co_await shared->client.send(request);
    if (!answer) co_return std::unexpected(Refusal{std::string(kConnectionText), false});
    if (attempt == 1 && busy_status(answer->status)) {
      co_await rt::sleep_for(clock, kRetryWait);
      continue;
    }
    break;
  }
  shared->calls.fetch_add(1, std::memory_order_relaxed);
  if (answer->status < 200 || answer->status > 299) co_return std::unexpected(refused_status(*answer));
  if (!answer->body_complete) {
    // A body announced above the limit was not read; any other was cut short.
    const auto length = answer->header("content-length");
    std::uint64_t announced = 0;
    if (length) std::from_chars(length->data(), length->data() + length->size(), announced);
    co_return std::unexpected(
        Refusal{std::string(announced > kMaxResponseBytes ? kResponseSizeText : kInterruptedText), false});
  }
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return std::unexpected(Refusal{std::string(kInvalidJsonText), false});
  account(*shared, *parsed, bytes);
  co_return std::move(*parsed);
}

bool set_variable(const std::optional<std::string_view>& v) {
  return v && text::is_valid_utf8(*v) && !text::trim(*v).empty();
}

}  // namespace

std::expected<std::optional<TextProvider>, std::string> text_provider_from_env() {
  const auto key = sys::env(kTextApiKeyVariable);
  const auto model = sys::env(kTextModelVariable);
  const auto endpoint = sys::env(kTextEndpointVariable);
  const int set = int(set_variable(key)) + int(set_variable(model)) + int(set_variable(endpoint));
  if (set == 0) return std::optional<TextProvider>();
  if (set < 3) return std::unexpected(std::string(kTextPartialText));
  const auto url =
      boost::urls::parse_absolute_uri(boost::core::string_view(endpoint->data(), endpoint->size()));
  if (!url) return std::unexpected(std::string(kTextBadEndpointText));
  if (text::ascii_lower(std::string_view(url->scheme())) != "https" || !url->encoded_user().empty() ||
      url->has_password()) {
    return std::unexpected(std::string(kTextInsecureText));
  }
  return std::optional<TextProvider>(
      TextProvider{std::string(*key), std::string(*model), std::string(*endpoint)});
}

std::expected<Provider, std::string> Provider::hosted(std::string_view server, std::string grant,
                                                      ProviderOptions options) {
  const auto url = boost::urls::parse_absolute_uri(boost::core::string_view(server.data(), server.size()));
  if (!url) return std::unexpected(std::string(kBadServerText));
  const std::string scheme = text::ascii_lower(std::string_view(url->scheme()));
  // The grant is a bearer token: clear text only to this machine.
  if (scheme != "https" && (scheme != "http" || http::clear_text_beyond_loopback(server))) {
    return std::unexpected(std::string(kBadServerText));
  }
  auto text_provider = text_provider_from_env();
  if (!text_provider) return std::unexpected(text_provider.error());

  auto shared = std::make_shared<Shared>(
      http::ClientOptions{.max_body = kMaxResponseBytes, .keep_status_without_body = true});
  if (shared->client.setup_error()) return std::unexpected(std::string(kNoClientText));
  std::string_view base = server;
  while (base.ends_with('/')) base.remove_suffix(1);
  shared->endpoint = std::string(base) + std::string(kPlannerPath);
  shared->grant = std::move(grant);
  shared->text_provider = std::move(*text_provider);
  shared->request_limit = options.request_limit;
  shared->clock = options.clock;
  Provider p;
  p.shared_ = std::move(shared);
  return p;
}

const std::string& Provider::endpoint() const { return shared_->endpoint; }
const std::optional<TextProvider>& Provider::text_provider() const { return shared_->text_provider; }

std::uint64_t Provider::part_bytes() const {
  std::lock_guard lock(shared_->ratio_mu);
  if (!shared_->bytes_per_token) return kDefaultPartBytes;
  return std::min(saturating(*shared_->bytes_per_token * static_cast<double>(kPartTokens)), kMaxPartBytes);
}

std::uint64_t Provider::take_calls() { return shared_->calls.exchange(0); }
std::uint64_t Provider::cost_nanos() const { return shared_->cost_nanos.load(); }

asio::awaitable<std::expected<json::Value, Refusal>> Provider::post(std::string address, std::string token,
                                                                    json::Value body) const {
  co_return co_await exchange(shared_, std::move(address), std::move(token), std::move(body));
}

asio::awaitable<std::expected<Decision, std::string>> Provider::choose(const json::Value& observation,
                                                                       const Inputs& given,
                                                                       double min_confidence) const {
  rt::Clock& clock = shared_->clock != nullptr ? *shared_->clock : rt::system_clock();
  const auto start = clock.now();
  const json::Value& elements = member(observation, "elements");
  if (!elements.is_array()) co_return std::unexpected(std::string(kInvalidObservationText));
  const auto& list = elements.get_ref<const json::Value::array_t&>();
  const std::span<const json::Value> all(list.data(), list.size());
  Inputs in = given;
  in.model = kModel;
  const json::Value& app = member(observation, "app");
  const json::Value& window = member(observation, "window");
  const Builder build = [&](std::span<const json::Value> slice) { return request(in, app, window, slice); };

  auto first = parts(all, part_bytes(), build);
  if (!first) co_return std::unexpected(first.error());
  std::vector<Part> round = std::move(*first);
  std::vector<PartPick> picks;
  std::size_t sent = 0;
  const auto executor = co_await asio::this_coro::executor;
  while (!round.empty()) {
    sent += round.size();
    if (sent > kMaxPartsPerStep) co_return std::unexpected(std::string(kTooManyPartsText));
    std::vector<Request> requests;
    for (const Part& p : round) {
      auto built = build(all.subspan(p.lo, p.hi - p.lo));
      if (!built) co_return std::unexpected(built.error());
      requests.push_back(std::move(*built));
    }
    std::vector<rt::Task<std::expected<json::Value, Refusal>>> flights;
    for (const auto& r : requests) {
      flights.push_back(
          rt::spawn(executor, exchange(shared_, shared_->endpoint, shared_->grant, r.body), "uvo post"));
    }
    std::vector<Part> halves;
    std::optional<std::string> failure;
    for (std::size_t i = 0; i < flights.size(); ++i) {
      auto joined = co_await flights[i].join();
      if (failure) continue;  // the rest of the round is awaited, not used
      if (!joined) {
        failure = std::string(kConnectionText);
        continue;
      }
      auto& result = *joined;
      const Part& p = round[i];
      if (!result) {
        if (result.error().too_large && p.hi - p.lo >= 2) {
          const std::size_t mid = p.lo + (p.hi - p.lo) / 2;
          halves.push_back({p.lo, mid});
          halves.push_back({mid, p.hi});
        } else {
          failure = result.error().text;
        }
        continue;
      }
      auto picked = pick(*result, requests[i].body, requests[i].targets);
      if (!picked) {
        failure = picked.error();
        continue;
      }
      picks.push_back({p.lo, std::move(*picked)});
    }
    if (failure) co_return std::unexpected(*failure);
    round = std::move(halves);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  const Rules rules{.min_confidence = min_confidence,
                    .text_values = in.text_values,
                    .forbidden_labels = in.forbidden_labels};
  co_return accept(picks, observation, rules,
                   static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)));
}

asio::awaitable<std::expected<std::string, std::string>> Provider::text(std::string_view goal,
                                                                        const json::Value& observation,
                                                                        std::string_view target) const {
  if (!shared_->text_provider) co_return std::unexpected(std::string(kNoTextProviderText));
  const TextProvider& tp = *shared_->text_provider;
  const json::Value* field = nullptr;
  if (const json::Value& elements = member(observation, "elements"); elements.is_array()) {
    for (const auto& e : elements) {
      const json::Value& id = member(e, "id");
      if (id.is_string() && id.get_ref<const std::string&>() == target) {
        field = &e;
        break;
      }
    }
  }
  if (field == nullptr) co_return std::unexpected(std::string(kUnknownTextTargetText));
  // "field" before "goal", the order the keys sort in.
  const json::Value user{{"field", *field}, {"goal", goal}};
  const json::Value body{
      {"max_tokens", kTextMaxTokens},
      {"messages", json::Value::array({{{"role", "system"}, {"content", kTextSystemPrompt}},
                                       {{"role", "user"}, {"content", json::write(user)}}})},
      {"model", tp.model},
      {"response_format", {{"type", "json_object"}}},
  };
  auto answer = co_await exchange(shared_, tp.endpoint, tp.api_key, body);
  if (!answer) co_return std::unexpected(answer.error().text);

  const json::Value& choices = member(*answer, "choices");
  const json::Value& content =
      choices.is_array() && !choices.empty() ? member(member(choices.front(), "message"), "content") : kNull;
  if (!content.is_string()) co_return std::unexpected(std::string(kNoContentText));
  auto parsed = json::parse(content.get_ref<const std::string&>());
  if (!parsed) co_return std::unexpected(std::string(kContentJsonText));
  if (!parsed->is_object() || parsed->size() != 1) co_return std::unexpected(std::string(kExtraFieldsText));
  const json::Value& value = member(*parsed, "text");
  if (!value.is_string()) co_return std::unexpected(std::string(kInvalidValueText));
  const std::string& typed = value.get_ref<const std::string&>();
  if (text::trim(typed).empty() || text::count_scalars(typed) > kMaxTextChars ||
      typed.find_first_of("\t\n\r") != std::string::npos) {
    co_return std::unexpected(std::string(kInvalidValueText));
  }
  co_return typed;
}

}  // namespace quillory::account::uvo
