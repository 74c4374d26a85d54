#include "app/agent/planner/ui_tasks.h"

#include <array>
#include <utility>
#include <cmath>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/agent/planner/uvo.h"
#include "app/shared/account/internal/json_fields.h"
#include "base/hash/siphash.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/secret.h"

namespace quillory::account::ui_tasks {
namespace {

namespace hash = quillory_base::hash;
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

bool Task::finish(std::string_view word, std::string_view reason, std::optional<json::Value> observation) {
  // Claimed before anything is computed: a slower first finish (an
  // observation to read) still wins over a quick later one.
  if (finished_.exchange(true, std::memory_order_acq_rel)) return false;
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
  return true;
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

// ---------------------------------------------------------------- steps and screen waits

namespace quillory::account::ui_tasks {
namespace {

using internal::member;

constexpr std::string_view kObserveTool = "observe_ui";
constexpr std::string_view kActTool = "act_on_element";
constexpr std::string_view kActivateTool = "activate_app";
constexpr std::string_view kOpenUrlTool = "open_url";

std::uint64_t counted_ms(const json::Value& observation, std::string_view key) {
  const json::Value& v = member(observation, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

std::uint64_t whole_ms(rt::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void hash_json(hash::SipHasher& h, const json::Value& v) {
  h.update(v.dump());
  h.update_byte(0xFF);
}

}  // namespace

bool Task::stopping() const {
  return cancel.load() || clock_.now() - started_ >= std::chrono::milliseconds(spec_.timeout_ms);
}

asio::awaitable<StepResult> Task::step(StepSender& steps, std::string_view tool, json::Value args) {
  if (stopping()) co_return std::unexpected(std::string(kStepStoppedText));
  auto [tx, rx] = rt::Oneshot<StepResult>::make();
  // Built before the await: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  TaskStep step{shared_from_this(), tool, std::move(args), std::move(tx)};
  auto sent = co_await steps.send(std::move(step));
  if (!sent) co_return std::unexpected(std::string(kLinkClosedText));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(std::string(kStepInterruptedText));
  co_return std::move(*answer);
}

json::Value observe_args(const Task& task) {
  json::Value args{{"display", task.spec().display}};
  if (task.uncovered.load()) args["uncovered"] = true;
  return args;
}

asio::awaitable<StepResult> observe(Steps& s) {
  auto obs = co_await s.task->step(s.sender, kObserveTool, observe_args(*s.task));
  if (!obs) co_return obs;
  s.task->count("observe_ms", counted_ms(*obs, "observation_ms"));
  s.task->count("cover_ms", counted_ms(*obs, "cover_ms"));
  s.task->count("reads", 1);
  co_return obs;
}

asio::awaitable<StepResult> observe_fast(Steps& s) {
  json::Value args{{"display", s.task->spec().display}};
  auto obs = co_await s.task->step(s.sender, kObserveTool, std::move(args));
  if (!obs) co_return obs;
  s.task->count("observe_ms", counted_ms(*obs, "observation_ms"));
  s.task->count("reads", 1);
  co_return obs;
}

std::uint64_t screen_key(const json::Value& observation) {
  hash::SipHasher h(0, 0);
  hash_json(h, member(observation, "app"));
  hash_json(h, member(observation, "window"));
  const json::Value& screen = member(observation, "screen");
  if (screen.is_string()) {
    h.update(screen.get_ref<const std::string&>());
    h.update_byte(0xFF);
  } else {
    hash_json(h, member(observation, "elements"));
  }
  return h.finish();
}

bool same_screen(const json::Value& a, const json::Value& b) {
  if (member(a, "app") != member(b, "app") || member(a, "window") != member(b, "window")) return false;
  const json::Value &sa = member(a, "screen"), &sb = member(b, "screen");
  if (sa.is_string() && sb.is_string()) return sa == sb;
  return member(a, "elements") == member(b, "elements");
}

json::Value without_spent(const json::Value& observation, const std::vector<Spent>& spent) {
  json::Value copy = observation;
  if (spent.empty() || !copy.is_object()) return copy;
  json::Value& elements = copy["elements"];
  if (!elements.is_array()) return copy;
  for (json::Value& e : elements) {
    if (!e.is_object()) continue;
    const json::Value &role = member(e, "role"), &label = member(e, "label");
    json::Value& actions = e["actions"];
    if (!actions.is_array() || !role.is_string() || !label.is_string()) continue;
    json::Value kept = json::Value::array();
    for (json::Value& a : actions) {
      const bool gone = a.is_string() && std::ranges::any_of(spent, [&](const Spent& t) {
                          return t.role == role.get_ref<const std::string&>() &&
                                 t.label == label.get_ref<const std::string&>() &&
                                 t.operation == a.get_ref<const std::string&>();
                        });
      if (!gone) kept.push_back(std::move(a));
    }
    actions = std::move(kept);
  }
  return copy;
}

asio::awaitable<TransitionOutcome> transition(Steps& s, const json::Value& before, rt::Clock::duration longest,
                                              rt::Clock::duration interval, std::uint32_t stable) {
  rt::Clock& clock = *s.clock;
  const auto start = clock.now();
  std::optional<json::Value> previous;
  std::uint32_t run = 0;
  co_await rt::sleep_for(clock, kFirstLook);
  json::Value fast;
  for (;;) {
    auto seen = co_await observe_fast(s);
    if (!seen) co_return Failed{std::move(seen.error())};
    fast = std::move(*seen);
    if (s.task->succeeded(fast)) {
      s.task->finish("completed", kCompletedText, std::move(fast));
      co_return Completed{};
    }
    const bool unchanged = same_screen(fast, before);
    run = previous && same_screen(*previous, fast) ? run + 1 : 0;
    if (!unchanged && run + 1 >= stable) break;
    if (clock.now() - start >= longest || s.task->stopping()) break;
    previous = fast;
    co_await rt::sleep_for(clock, interval);
  }
  if (!s.task->uncovered.load()) co_return Observed{std::move(fast)};
  auto full = co_await observe(s);
  if (!full) co_return Failed{std::move(full.error())};
  co_return Observed{std::move(*full)};
}

asio::awaitable<SettleOutcome> settle(Steps& s, const json::Value& decided, rt::Clock::duration left) {
  rt::Clock& clock = *s.clock;
  const auto start = clock.now();
  for (std::uint32_t polls = 1;; ++polls) {
    auto fast = co_await observe_fast(s);
    if (!fast) co_return Failed{std::move(fast.error())};
    if (s.task->succeeded(*fast)) {
      s.task->finish("completed", kCompletedText, std::move(*fast));
      co_return Completed{};
    }
    if (!same_screen(*fast, decided)) co_return Changed{};
    if (polls >= kSettlePolls || clock.now() - start + kSettleInterval > left) break;
    co_await rt::sleep_for(clock, kSettleInterval);
  }
  auto full = co_await observe(s);
  if (!full) co_return Failed{std::move(full.error())};
  co_return Observed{std::move(*full)};
}

}  // namespace quillory::account::ui_tasks

// ---------------------------------------------------------------- the control loop

namespace quillory::account::ui_tasks {
namespace {

using namespace std::chrono_literals;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::account::ui_tasks"); }

struct ActionWait {
  rt::Clock::duration longest;
  std::uint32_t stable;
};

// How long an executed action may take to show, by operation.
ActionWait action_wait(std::string_view operation, std::string_view role) {
  if (operation == "SELECT") return {600ms, 1};
  if (operation == "SCROLL" || operation == "SCROLL_UP") return {800ms, 2};
  if (operation == "TYPE_TEXT") return internal::ascii_equal_nocase(role, "ComboBox") ? ActionWait{900ms, 2} : ActionWait{600ms, 1};
  return {2500ms, 2};
}
constexpr rt::Clock::duration kActionPoll = 100ms;
constexpr rt::Clock::duration kOpenUrlWait = 8s;
constexpr std::uint32_t kOpenUrlStable = 3;
constexpr rt::Clock::duration kWaitLongest = 3s;
constexpr rt::Clock::duration kUncertainWaitFresh = 1500ms;
constexpr rt::Clock::duration kUncertainWait = 3s;

// (screen key, role, label, operation, text position)
using RepeatKey = std::tuple<std::uint64_t, std::string, std::string, std::string, std::optional<std::size_t>>;

// One run of the control loop; its members are the loop state.
class Loop {
 public:
  Loop(std::shared_ptr<Task> task, StepSender steps, std::unique_ptr<Planner> planner, rt::Clock& clock)
      : s_{std::move(task), std::move(steps), &clock},
        task_(*s_.task),
        spec_(task_.spec()),
        planner_(std::move(planner)),
        in_front_(!(spec_.activate && spec_.expected_app)),
        finish_text_(spec_.success.describe()) {}

  asio::awaitable<std::expected<void, std::string>> run() {
    auto started = co_await start();
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (*started == Next::End) co_return std::expected<void, std::string>{};
    while (iterations_ < spec_.max_steps) {
      const std::uint32_t i = iterations_++;
      auto next = co_await iteration(i);
      if (!next) co_return std::unexpected(std::move(next.error()));
      if (*next == Next::End) co_return std::expected<void, std::string>{};
    }
    co_return co_await budget_end();
  }

 private:
  enum class Next { Iterate, End };  // End: the task is finished
  using Result = std::expected<Next, std::string>;

  rt::Clock& clock() { return *s_.clock; }

  rt::Clock::duration left() {
    const auto l = std::chrono::milliseconds(spec_.step_timeout_ms) - (clock().now() - step_clock_);
    return l < rt::Clock::duration::zero() ? rt::Clock::duration::zero() : l;
  }

  Next end(std::string_view word, std::string_view reason, json::Value observation) {
    task_.finish(word, reason, std::move(observation));
    return Next::End;
  }

  // A wait's outcome as the loop goes on: the observation it ends with
  // becomes the current one.
  Result carry(TransitionOutcome outcome) {
    if (std::holds_alternative<Completed>(outcome)) return Next::End;
    if (auto* f = std::get_if<Failed>(&outcome)) return std::unexpected(std::move(f->error));
    current_ = std::move(std::get<Observed>(outcome).observation);
    return Next::Iterate;
  }

  asio::awaitable<StepResult> take_or_observe() {
    if (current_) {
      json::Value obs = std::move(*current_);
      current_.reset();
      co_return obs;
    }
    co_return co_await observe(s_);
  }

  asio::awaitable<Result> start() {
    if (!spec_.expected_app) {
      auto first = co_await observe(s_);
      if (!first) co_return std::unexpected(std::move(first.error()));
      std::string app(text::trim(internal::string_of(*first, "app")));
      if (app.empty()) co_return end("needs_help", kNoAppText, std::move(*first));
      task_.learn_app(std::move(app));
      current_ = std::move(*first);
    }
    if (spec_.open_url) {
      auto before = co_await take_or_observe();
      if (!before) co_return std::unexpected(std::move(before.error()));
      json::Value args{{"app", std::string(task_.expected_app())}, {"url", *spec_.open_url}};
      auto opened = co_await task_.step(s_.sender, kOpenUrlTool, std::move(args));
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      in_front_ = true;
      auto waited = co_await transition(s_, *before, kOpenUrlWait, kPause, kOpenUrlStable);
      auto carried = carry(std::move(waited));
      if (!carried || *carried == Next::End) co_return carried;
    }
    step_clock_ = change_clock_ = clock().now();
    co_return Next::Iterate;
  }

  asio::awaitable<Result> iteration(std::uint32_t i) {
    auto observed = co_await take_or_observe();
    if (!observed) co_return std::unexpected(std::move(observed.error()));
    json::Value obs = std::move(*observed);

    const std::string_view app = internal::string_of(obs, "app");
    if (internal::member(obs, "app").is_string() && same_app(app, task_.expected_app())) {
      in_front_ = true;
      task_.watch(obs);
      if (task_.succeeded(obs)) co_return end("completed", kCompletedText, std::move(obs));
    } else if (in_front_) {
      co_return end("needs_help", kForegroundChangedText, std::move(obs));
    } else {
      in_front_ = true;
      json::Value args{{"app", std::string(task_.expected_app())}};
      auto activated = co_await task_.step(s_.sender, kActivateTool, std::move(args));
      if (!activated) co_return std::unexpected(std::move(activated.error()));
      co_await rt::sleep_for(clock(), kPause);
      step_clock_ = clock().now();
      co_return Next::Iterate;
    }

    if (co_await download_wait(obs)) co_return end("completed", kCompletedText, std::move(obs));

    if (!same_screen(obs, last_screen_)) {
      change_clock_ = clock().now();
      last_screen_ = obs;
    }
    if (left() == rt::Clock::duration::zero()) co_return end("needs_help", kNoChoiceText, std::move(obs));

    const json::Value pruned = without_spent(obs, spent_);
    const uvo::Inputs in{.model = {},
                         .goal = spec_.goal,
                         .finish = finish_text_,
                         .recent_actions = recent_,
                         .text_values = spec_.text_values,
                         .forbidden_labels = spec_.forbidden_labels};
    auto choice = co_await planner_->choose(pruned, in, spec_.min_confidence, left());
    task_.count("uvo_calls", planner_->take_calls());
    task_.cost(static_cast<double>(planner_->cost_nanos()) / 1e9);
    if (choice && *choice) task_.count("inference_ms", (*choice)->inference_ms);

    if (!choice) co_return end("needs_help", kNoChoiceText, std::move(obs));
    if (!*choice) co_return co_await refusal(i, std::move(obs), (*choice).error());
    const uvo::Decision& d = **choice;
    if (d.operation == "WAIT") co_return co_await wait(std::move(obs));
    if (d.operation == "DONE" || d.operation == "BLOCKED") co_return co_await final_decision(std::move(obs), d);
    co_return co_await action(i, std::move(obs), d);
  }

  // True when the success condition was met while a partial download
  // was waited for.
  asio::awaitable<bool> download_wait(const json::Value& obs) {
    const auto folder = ui::downloads_dir();
    const auto t0 = clock().now();
    while (spec_.success.downloading(folder, task_.started_at()) && clock().now() - t0 < kDownloadWait &&
           !task_.stopping()) {
      step_clock_ = clock().now();
      co_await rt::sleep_for(clock(), kPause);
      if (task_.succeeded(obs)) co_return true;
    }
    co_return false;
  }

  asio::awaitable<Result> refusal(std::uint32_t i, json::Value obs, const std::string& reason) {
    const bool fresh = recent_.empty() && !spec_.open_url && i == 0;
    const auto l = left();
    const std::uint32_t allowed = fresh ? kUncertainRetriesFresh : kUncertainRetries;
    if (!reason.starts_with(kUncertainPrefix) || uncertain_ >= allowed || l == rt::Clock::duration::zero()) {
      co_return end("needs_help", reason, std::move(obs));
    }
    ++uncertain_;
    auto waited = co_await transition(s_, obs, std::min(l, fresh ? kUncertainWaitFresh : kUncertainWait), kPause, 2);
    if (auto* seen = std::get_if<Observed>(&waited); seen && same_screen(seen->observation, obs)) {
      co_return end("needs_help", reason, std::move(seen->observation));
    }
    co_return carry(std::move(waited));
  }

  asio::awaitable<Result> wait(json::Value obs) {
    if (left() == rt::Clock::duration::zero()) co_return end("needs_help", kNoChoiceText, std::move(obs));
    if (clock().now() - change_clock_ >= kStillLimit) co_return end("needs_help", kStillScreenText, std::move(obs));
    auto waited = co_await transition(s_, obs, std::min(left(), kWaitLongest), kPause, 2);
    co_return carry(std::move(waited));
  }

  asio::awaitable<Result> final_decision(json::Value obs, const uvo::Decision& d) {
    const std::string_view reason = d.operation == "DONE" ? kUnverifiedDoneText : kBlockedText;
    auto settled = co_await settle(s_, obs, left());
    if (std::holds_alternative<Completed>(settled)) co_return Next::End;
    if (auto* f = std::get_if<Failed>(&settled)) co_return std::unexpected(std::move(f->error));
    if (std::holds_alternative<Changed>(settled)) co_return Next::Iterate;
    co_return end("needs_help", reason, std::move(std::get<Observed>(settled).observation));
  }

  asio::awaitable<Result> action(std::uint32_t i, json::Value obs, const uvo::Decision& d) {
    std::string role, label;
    if (const json::Value& list = internal::member(obs, "elements"); list.is_array()) {
      const auto hit = std::ranges::find_if(list, [&](const json::Value& e) {
        const json::Value& id = internal::member(e, "id");
        return id.is_string() && id.get_ref<const std::string&>() == d.target;
      });
      if (hit != list.end()) {
        role = internal::string_of(*hit, "role");
        label = internal::string_of(*hit, "label");
      }
    }
    if (uvo::forbidden(label, spec_.forbidden_labels)) co_return end("needs_help", kForbiddenText, std::move(obs));

    std::optional<std::size_t> position;
    if (d.text) {
      const auto it = std::ranges::find(spec_.text_values, *d.text);
      if (it != spec_.text_values.end()) position = static_cast<std::size_t>(it - spec_.text_values.begin()) + 1;
    }
    if (++repeats_[RepeatKey{screen_key(obs), role, label, d.operation, position}] >= kRepeatLimit) {
      co_return end("needs_help", kLoopText, std::move(obs));
    }

    json::Value args{{"observation_id", internal::member(obs, "observation_id")},
                     {"element_id", d.target},
                     {"operation", d.operation}};
    if (d.operation == "SELECT") {
      task_.typed(obs, d.target);
      args["text"] = d.text.value_or("");
    } else if (d.operation == "TYPE_TEXT") {
      task_.typed(obs, d.target);
      if (d.text) {
        args["text"] = *d.text;
      } else {
        auto generated = co_await planner_->text(spec_.goal, obs, d.target);
        if (!generated) co_return std::unexpected(std::move(generated.error()));
        args["text"] = std::move(*generated);
      }
    }

    const auto sent = clock().now();
    auto acted = co_await task_.step(s_.sender, kActTool, std::move(args));
    const std::uint64_t execution_ms = whole_ms(clock().now() - sent);
    task_.count("native_actions", 1);
    task_.count("native_ms", execution_ms);
    record(i, d, role, label, execution_ms, acted);

    if (!acted) {
      const std::string& e = acted.error();
      if (e.starts_with(kStalePrefix)) co_return Next::Iterate;
      if (e.find(kCoveredMark) != std::string::npos && covered_ < kCoveredRetries) {
        ++covered_;
        task_.uncovered.store(true);
        co_return Next::Iterate;
      }
      co_return std::unexpected(e);
    }

    const ActionWait w = action_wait(d.operation, role);
    auto waited = co_await transition(s_, obs, w.longest, kActionPoll, w.stable);
    if (auto* seen = std::get_if<Observed>(&waited)) {
      if (same_screen(seen->observation, obs)) {
        spent_.push_back({role, label, d.operation});
        if (!recent_.empty()) recent_.back()["screen_changed"] = false;
        if (++unchanged_ >= kNoEffectLimit) co_return end("needs_help", kNoEffectText, std::move(seen->observation));
      } else {
        spent_.clear();
        unchanged_ = 0;
        step_clock_ = clock().now();
      }
    }
    co_return carry(std::move(waited));
  }

  // The trace entry and the recent action of one executed action.
  void record(std::uint32_t i, const uvo::Decision& d, const std::string& role, const std::string& label,
              std::uint64_t execution_ms, const StepResult& acted) {
    json::Value entry{{"step", i + 1},
                      {"operation", d.operation},
                      {"element_id", d.target},
                      {"role", role},
                      {"confidence", d.confidence},
                      {"target_confidence", d.target_confidence ? json::Value(*d.target_confidence) : json::Value()},
                      {"inference_ms", d.inference_ms},
                      {"execution_ms", execution_ms},
                      {"ok", acted.has_value()}};
    if (d.text) {
      const auto it = std::ranges::find(spec_.text_values, *d.text);
      if (it != spec_.text_values.end()) entry["text_value"] = static_cast<std::size_t>(it - spec_.text_values.begin()) + 1;
    }
    if (!acted) {
      entry["error"] = std::string(text::truncate_scalars(acted.error(), kTraceErrorChars));
      logger()->info("ui task: action failed (error: {})", acted.error());
    }
    json::Value recent = entry;
    recent["label"] = std::string(text::truncate_scalars(label, kRecentLabelChars));
    for (const char* key : {"element_id", "inference_ms", "execution_ms", "target_confidence"}) recent.erase(key);
    recent_.push_back(std::move(recent));
    task_.record_step(i + 1, std::move(entry));
  }

  asio::awaitable<std::expected<void, std::string>> budget_end() {
    auto last = co_await take_or_observe();
    if (!last) co_return std::unexpected(std::move(last.error()));
    if (task_.succeeded(*last)) {
      end("completed", kCompletedText, std::move(*last));
    } else {
      end("needs_help", kActionBudgetText, std::move(*last));
    }
    co_return std::expected<void, std::string>{};
  }

  Steps s_;
  Task& task_;
  const Spec& spec_;
  std::unique_ptr<Planner> planner_;
  std::optional<json::Value> current_;
  bool in_front_;
  const std::string finish_text_;
  std::vector<json::Value> recent_;
  std::uint32_t iterations_ = 0;
  rt::Clock::time_point step_clock_{};
  rt::Clock::time_point change_clock_{};
  json::Value last_screen_;
  std::uint32_t unchanged_ = 0;
  std::uint32_t uncertain_ = 0;
  std::uint32_t covered_ = 0;
  std::vector<Spent> spent_;
  std::map<RepeatKey, std::uint32_t> repeats_;
};

}  // namespace

void Task::record_step(std::uint32_t steps, json::Value entry) {
  std::lock_guard lock(status_mu_);
  status_["steps"] = steps;
  status_["trace"].push_back(std::move(entry));
}

asio::awaitable<std::optional<std::expected<uvo::Decision, std::string>>> HostedPlanner::choose(
    const json::Value& observation, const uvo::Inputs& in, double min_confidence, rt::Clock::duration left) {
  auto answer = co_await rt::timeout(clock_, left, provider_.choose(observation, in, min_confidence));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

asio::awaitable<std::expected<std::string, std::string>> HostedPlanner::text(std::string_view goal,
                                                                            const json::Value& observation,
                                                                            std::string_view target) {
  co_return co_await provider_.text(goal, observation, target);
}

asio::awaitable<std::expected<void, std::string>> control(std::shared_ptr<Task> task, StepSender steps,
                                                          std::unique_ptr<Planner> planner, rt::Clock& clock) {
  Loop loop(std::move(task), std::move(steps), std::move(planner), clock);
  co_return co_await loop.run();
}

}  // namespace quillory::account::ui_tasks
