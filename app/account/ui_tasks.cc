#include "app/account/ui_tasks.h"

#include <array>
#include <utility>
#include <cmath>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/account/internal/json_fields.h"
#include "app/account/uvo.h"
#include "base/text/text.h"
#include "core/crypto/secret.h"

namespace quillory::account::ui_tasks {
namespace {

namespace text = quillory_base::text;
namespace crypto = quillory_core::crypto;

bool blank(std::string_view s) { return text::trim(s).empty(); }

bool within(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return v >= lo && v <= hi; }

bool single_line_value(const std::string& v) {
  return text::count_scalars(v) <= kMaxTextValue && v.find_first_of("\t\n\r") == std::string::npos;
}

bool usable_forbidden_label(const std::string& l) {
  return !blank(l) && text::count_scalars(l) <= kMaxForbiddenLabel;
}

bool in_bounds(const Spec& s) {
  if (blank(s.request_id) || s.request_id.size() > kMaxRequestId) return false;
  if (blank(s.goal) || s.goal.size() > kMaxGoal) return false;
  if (s.expected_app && (blank(*s.expected_app) || s.expected_app->size() > kMaxExpectedApp)) return false;
  if (!within(s.max_steps, 1, 50) || !within(s.timeout_ms, 1000, 120000)) return false;
  if (!(s.min_confidence >= 0.0 && s.min_confidence <= 1.0)) return false;  // NaN fails here too
  if (!within(s.step_timeout_ms, 500, 60000) || s.display < 1) return false;
  if (s.text_values.size() > kMaxTextValues || !std::ranges::all_of(s.text_values, single_line_value)) return false;
  if (s.forbidden_labels.size() > kMaxForbiddenLabels ||
      !std::ranges::all_of(s.forbidden_labels, usable_forbidden_label)) {
    return false;
  }
  return !s.open_url || web_address(*s.open_url);
}

using internal::flag;

std::string str(const json::Value& object, const char* key) { return std::string(internal::string_of(object, key)); }

bool editable(const json::Value& element) {
  const auto it = element.find("actions");
  if (it == element.end() || !it->is_array()) return false;
  return std::ranges::any_of(*it, [](const json::Value& a) { return a.is_string() && a.get_ref<const std::string&>() == "TYPE_TEXT"; });
}

bool address_bar(std::string_view label) {
  const std::string p = uvo::plain(label);
  return p == "address bar" || p == "address and search bar" || p == "search or enter address";
}

std::string members(const Field& f) {
  std::string out;
  for (const std::string* m : {&f.label, &f.value, &f.context}) {
    if (m->empty()) continue;
    if (!out.empty()) out += " / ";
    out += text::truncate_scalars(*m, kChangeMemberChars);
  }
  return out;
}

std::string key_piece(std::string_view key, std::size_t index) {
  for (std::size_t i = 0; i < index; ++i) {
    const auto bar = key.find('|');
    if (bar == std::string_view::npos) return {};
    key.remove_prefix(bar + 1);
  }
  const auto bar = key.find('|');
  return std::string(bar == std::string_view::npos ? key : key.substr(0, bar));
}

// The texts a person would read on the final screen, bounded by kMaxTexts
// and kMaxTextChars.
json::Value visible_texts(const json::Value& observation) {
  json::Value out = json::Value::array();
  const auto list = observation.is_object() ? observation.find("elements") : observation.end();
  if (!observation.is_object() || list == observation.end() || !list->is_array()) return out;
  std::vector<std::string> seen;
  std::size_t chars = 0;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const std::string role = str(e, "role");
    const std::string label(text::trim(str(e, "label")));
    const std::string value(text::trim(str(e, "value")));
    std::string t;
    if (role == "StaticText" || role == "Heading" || role == "Text" || role == "Cell") {
      t = label.empty() ? value : label;
      if (t.empty()) continue;
    } else {
      if (flag(e, "password") || value.empty()) continue;
      t = fmt::format("{}: {}", label, value);
    }
    if (std::ranges::find(seen, t) != seen.end()) continue;
    if (seen.size() >= kMaxTexts) break;
    chars += text::count_scalars(t);
    if (chars > kMaxTextChars) break;
    out.push_back(t);
    seen.push_back(std::move(t));
  }
  return out;
}

json::Value initial_status(const std::string& id) {
  return json::Value{
      {"task_id", id},
      {"status", "running"},
      {"steps", std::uint64_t{0}},
      {"trace", json::Value::array()},
      {"route", "uvo"},
      {"summary",
       {{"uvo_calls", std::uint64_t{0}},
        {"cost_usd", 0.0},
        {"inference_ms", std::uint64_t{0}},
        {"observe_ms", std::uint64_t{0}},
        {"native_actions", std::uint64_t{0}},
        {"native_ms", std::uint64_t{0}}}},
      {"text", kStartedText},
  };
}

}  // namespace

std::expected<Spec, std::string> read_spec(const json::Value& args) {
  if (!args.is_object()) return std::unexpected(std::string(kInvalidArgumentsText));
  auto spec = json::from_value<Spec>(args);
  if (!spec) return std::unexpected(std::string(kInvalidArgumentsText));
  if (spec->request_id.empty()) spec->request_id = generated_request_id();
  return std::move(*spec);
}

std::optional<std::string> check_bounds(const Spec& spec) {
  if (!in_bounds(spec)) return std::string(kBoundsText);
  return spec.success.validate();
}

std::string generated_request_id() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::random_bytes(bytes);
  return "auto-" + text::hex_encode(bytes);
}

bool web_address(std::string_view address) {
  if (!text::is_valid_utf8(address) || text::count_scalars(address) > kMaxWebAddress) return false;
  for (std::size_t pos = 0; pos < address.size();)
    if (text::is_white_space(text::next_scalar(address, pos))) return false;
  const auto url = boost::urls::parse_uri(boost::core::string_view(address.data(), address.size()));
  if (!url) return false;
  const std::string scheme = text::ascii_lower(url->scheme());
  return (scheme == "http" || scheme == "https") && url->has_authority() && !url->encoded_host().empty();
}

bool same_app(std::string_view a, std::string_view b) {
  std::string x = text::to_lower(text::trim(a)), y = text::to_lower(text::trim(b));
  if (x.empty() || y.empty()) return false;
  if (x.size() > y.size()) std::swap(x, y);
  return y.starts_with(x) && (y.size() == x.size() || y[x.size()] == ' ');
}

std::vector<FormField> fields(const json::Value& observation) {
  std::vector<FormField> out;
  if (!observation.is_object()) return out;
  const std::string window = str(observation, "window");
  const auto list = observation.find("elements");
  if (list == observation.end() || !list->is_array()) return out;
  std::map<std::string, std::size_t> earlier;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const std::string role = str(e, "role");
    Field f{str(e, "label"), str(e, "value"), str(e, "context")};
    if (flag(e, "chrome") || flag(e, "password")) continue;
    if (!editable(e) && role != "ComboBox" && role != "PopUpButton") continue;
    if (address_bar(f.label)) continue;
    const std::string& name = role == "TextField" || f.context.empty() ? f.label : f.context;
    std::size_t& n = earlier[fmt::format("{}|{}", role, name)];
    out.push_back({str(e, "id"), fmt::format("{}|{}|{}|{}", window, role, name, n), std::move(f)});
    ++n;
  }
  return out;
}

Task::Task(std::string id, std::string agent, Spec spec, const rt::Clock& clock)
    : id_(std::move(id)),
      agent_(std::move(agent)),
      spec_(std::move(spec)),
      clock_(clock),
      started_(clock.now()),
      started_at_(clock.wall_now()),
      status_(initial_status(id_)) {}

std::uint64_t Task::elapsed_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started_).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool Task::running() const {
  std::lock_guard lock(status_mu_);
  const auto it = status_.find("status");
  return it != status_.end() && it->is_string() && it->get_ref<const std::string&>() == "running";
}

json::Value Task::answer() const {
  json::Value copy;
  {
    std::lock_guard lock(status_mu_);
    copy = status_;
  }
  if (copy["status"] == "running") copy["elapsed_ms"] = elapsed_ms();
  return copy;
}

void Task::learn_app(std::string app) {
  std::call_once(learn_once_, [&] {
    learned_app_ = std::move(app);
    learned_.store(true, std::memory_order_release);
  });
}

std::string_view Task::expected_app() const {
  if (spec_.expected_app) return *spec_.expected_app;
  if (learned_.load(std::memory_order_acquire)) return learned_app_;
  return {};
}

void Task::keep_observation(std::optional<ui::Observation> observation) {
  std::optional<ui::Observation> old;
  {
    std::lock_guard lock(kept_mu_);
    old = std::exchange(kept_, std::move(observation));
  }
  // The replaced observation (a whole tree) is freed outside the lock.
}

std::optional<ui::Observation> Task::take_kept(std::string_view observation_id) {
  std::lock_guard lock(kept_mu_);
  if (!kept_ || kept_->id != observation_id) return std::nullopt;
  return std::exchange(kept_, std::nullopt);
}

void Task::watch(const json::Value& observation) {
  if (!observation.is_object()) return;
  const auto app = observation.find("app");
  if (app == observation.end() || !app->is_string()) return;
  if (!same_app(app->get_ref<const std::string&>(), expected_app())) return;
  const auto seen = fields(observation);
  std::lock_guard lock(fields_mu_);
  for (const auto& f : seen) {
    fields_.first_seen.try_emplace(f.key, f.field);
    fields_.last_seen[f.key] = f.field;
  }
}

void Task::typed(const json::Value& observation, std::string_view element_id) {
  const auto seen = fields(observation);
  const auto it = std::ranges::find(seen, element_id, &FormField::id);
  if (it == seen.end()) return;
  std::lock_guard lock(fields_mu_);
  fields_.typed_keys.insert(it->key);
}

std::vector<FieldChange> Task::unasked_changes() const {
  const std::string asked = spec_.goal + " " + spec_.success.describe();
  const std::string request = " " + uvo::plain(asked) + " ";
  const auto mentioned = [&](std::string_view v) {
    const std::string p = uvo::plain(v);
    return text::count_scalars(p) >= 3 && request.find(" " + p + " ") != std::string::npos;
  };
  std::vector<FieldChange> out;
  std::lock_guard lock(fields_mu_);
  for (const auto& [key, before] : fields_.first_seen) {
    const auto last = fields_.last_seen.find(key);
    if (last == fields_.last_seen.end()) continue;
    const Field& after = last->second;
    if (after == before || fields_.typed_keys.contains(key)) continue;
    if (uvo::named(asked, before.label, before.context)) continue;
    const bool same_label = after.label == before.label, same_context = after.context == before.context;
    if (blank(before.value) && same_label && same_context) continue;  // an empty field the task filled
    if (mentioned(after.value)) continue;
    if ((!same_label && mentioned(after.label)) || (!same_context && mentioned(after.context))) continue;
    out.push_back({key_piece(key, 2), members(before), members(after)});
  }
  return out;
}

void Task::finish(std::string_view word, std::string_view reason, std::optional<json::Value> observation) {
  if (observation) watch(*observation);
  const auto changes = unasked_changes();
  std::string status(word), why(reason);
  if (!changes.empty() && (status == "completed" || status == "needs_help")) {
    std::vector<std::string> names;
    for (const auto& c : changes) names.push_back(c.field);
    status = "needs_help";
    why = fmt::format(
        "{}. The task also changed fields that the goal did not name ({}); check them (changed_fields) before you "
        "continue",
        reason, fmt::join(names, ", "));
  }
  const bool completed = status == "completed";
  json::Value texts;
  if (observation && completed && spec_.return_text) texts = visible_texts(*observation);
  if (observation && completed && observation->is_object()) {
    observation->erase("elements");
    observation->erase("observation_id");
  }
  json::Value changed = json::Value::array();
  for (const auto& c : changes) changed.push_back({{"field", c.field}, {"before", c.before}, {"after", c.after}});

  std::lock_guard lock(status_mu_);
  if (!changes.empty()) status_["changed_fields"] = std::move(changed);
  status_["status"] = status;
  status_["text"] = fmt::format("UI task {}: {}. {}", id_, status, why);
  status_["reason"] = why;
  status_["elapsed_ms"] = elapsed_ms();
  if (!texts.is_null()) status_["texts"] = std::move(texts);
  if (observation) status_["observation"] = std::move(*observation);
}

bool Task::succeeded(const json::Value& observation) {
  const ui::Condition& c = spec_.success;
  if (c.role || c.window_title || !c.elements.empty()) {
    const auto app = observation.is_object() ? observation.find("app") : observation.end();
    if (!observation.is_object() || app == observation.end() || !app->is_string() ||
        !same_app(app->get_ref<const std::string&>(), expected_app())) {
      return false;
    }
    const std::string window = str(observation, "window");
    const auto states = c.element_states(observation);
    std::lock_guard lock(memory_mu_);
    if (memory_window_ != window || memory_results_.size() != states.size()) {
      memory_window_ = window;
      memory_results_.assign(states.size(), std::nullopt);
    }
    for (std::size_t i = 0; i < states.size(); ++i)
      if (states[i]) memory_results_[i] = states[i];
    const bool all_seen = std::ranges::all_of(memory_results_, [](const ui::Seen& s) { return s == true; });
    if (!c.matches_with(observation, all_seen)) return false;
  }
  const auto file = c.downloaded(ui::downloads_dir(), started_at_);
  if (!file) return false;
  if (!file->empty()) {
    std::lock_guard lock(status_mu_);
    status_["download"] = *file;
  }
  return true;
}

void Task::cost(double usd) {
  std::lock_guard lock(status_mu_);
  status_["summary"]["cost_usd"] = usd;
}

void Task::count(std::string_view key, std::uint64_t amount) {
  std::lock_guard lock(status_mu_);
  json::Value& summary = status_["summary"];
  if (!summary.is_object()) summary = json::Value::object();
  json::Value& entry = summary[std::string(key)];
  std::uint64_t now = 0;
  if (entry.is_number_unsigned()) {
    now = entry.get<std::uint64_t>();
  } else if (entry.is_number_integer() && entry.get<std::int64_t>() >= 0) {
    now = static_cast<std::uint64_t>(entry.get<std::int64_t>());
  }
  entry = now + amount;
}

}  // namespace quillory::account::ui_tasks
