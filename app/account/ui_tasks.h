#pragma once

// Autonomous UI tasks: the run request an agent hands over (`Spec`) and the
// shared record of one task (`Task`) with the status JSON that the agent's
// task tools return.
//
//   auto spec = ui_tasks::read_spec(args);          // "Invalid UI task arguments; use the tool schema"
//   if (!spec) return spec.error();
//   if (auto refusal = ui_tasks::check_bounds(*spec)) return *refusal;
//   auto task = std::make_shared<ui_tasks::Task>(id, agent, *spec, clock);
//   task->watch(observation);                        // form fields of the task's application
//   if (task->succeeded(observation)) task->finish("completed", "Done", observation);
//   task->answer();                                  // the status JSON, keys in ascending order
//
// Observations are observe_ui answers as JSON ("app", "window", "elements"
// and of each element "id", "role", "label", "value", "context", "actions",
// "chrome", "password"); missing or wrongly typed members read as empty.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/observation.h"
#include "app/account/ui.h"
#include "base/json/json.h"
#include "base/rt/clock.h"

namespace quillory::account::ui_tasks {

namespace json = quillory_base::json;
namespace rt = quillory_base::rt;

inline constexpr std::string_view kInvalidArgumentsText = "Invalid UI task arguments; use the tool schema";
inline constexpr std::string_view kBoundsText =
    "Invalid task bounds: request_id <=128, goal <=4000, expected_app (optional) <=200, max_steps 1..50, "
    "timeout_ms 1000..120000, step_timeout_ms 500..60000, min_confidence 0..1, at most 20 single-line "
    "text_values of 2000 characters, at most 20 forbidden_labels of 200 characters, open_url an http(s) address "
    "of 2000 characters at most";
inline constexpr std::string_view kStartedText = "UI task started. Poll ui_task_status or call cancel_ui_task.";

// Bounds of a request: bytes for request_id, goal and expected_app,
// characters for the lists and the address.
inline constexpr std::size_t kMaxRequestId = 128;
inline constexpr std::size_t kMaxGoal = 4000;
inline constexpr std::size_t kMaxExpectedApp = 200;
inline constexpr std::size_t kMaxTextValues = 20;
inline constexpr std::size_t kMaxTextValue = 2000;
inline constexpr std::size_t kMaxForbiddenLabels = 20;
inline constexpr std::size_t kMaxForbiddenLabel = 200;
inline constexpr std::size_t kMaxWebAddress = 2000;

// The run request of one UI task, as the agent's run_ui_task sends it.
struct Spec {
  std::string request_id;  // empty on input: "auto-" and 32 random hex digits
  std::string goal;
  std::optional<std::string> expected_app;
  ui::Condition success;
  std::vector<std::string> text_values;
  std::uint32_t max_steps = 20;
  std::uint64_t timeout_ms = 30000;
  double min_confidence = 0.55;
  std::uint64_t step_timeout_ms = 2000;
  std::uint32_t display = 1;
  std::vector<std::string> forbidden_labels;
  bool activate = true;
  std::optional<std::string> open_url;
  bool return_text = false;

  friend bool operator==(const Spec&, const Spec&) = default;
};

constexpr auto json_shape(json::Tag<Spec>) {
  return json::record("Spec", json::def("request_id", &Spec::request_id), json::req("goal", &Spec::goal),
                      json::def("expected_app", &Spec::expected_app).skip_if_default(),
                      json::req("success", &Spec::success), json::def("text_values", &Spec::text_values),
                      json::def("max_steps", &Spec::max_steps), json::def("timeout_ms", &Spec::timeout_ms),
                      json::def("min_confidence", &Spec::min_confidence),
                      json::def("step_timeout_ms", &Spec::step_timeout_ms), json::def("display", &Spec::display),
                      json::def("forbidden_labels", &Spec::forbidden_labels), json::def("activate", &Spec::activate),
                      json::def("open_url", &Spec::open_url).skip_if_default(),
                      json::def("return_text", &Spec::return_text))
      .deny_unknown_fields();
}

// The request from the tool's argument object (without "device" and
// "wait_ms"), an empty request_id replaced by a generated one. A missing
// goal or success, an unknown key or a wrongly typed value gives
// kInvalidArgumentsText; the reader's own wording never reaches the agent.
std::expected<Spec, std::string> read_spec(const json::Value& args);

// Nothing when `spec` is within its bounds; else kBoundsText at the first
// field out of bounds, or the refusal of its success condition.
std::optional<std::string> check_bounds(const Spec& spec);

// "auto-" and 32 lower-case hex digits of a random 128-bit number.
std::string generated_request_id();

// Whether `address` is an http or https URL with a host, of at most
// kMaxWebAddress characters and without any White_Space character (so never
// an option of the program that opens it).
bool web_address(std::string_view address);

// Whether application names `a` and `b` (trimmed, lower-cased) name one
// application: equal, or the shorter a prefix of the longer followed there
// by a space ("editor" and "Editor Pro", not "edit" and "Editor"). Never for
// an empty name.
bool same_app(std::string_view a, std::string_view b);

// One form field as seen once.
struct Field {
  std::string label;
  std::string value;
  std::string context;
  friend bool operator==(const Field&, const Field&) = default;
};

// A form field of one observation: its element id, its key
// "window|role|name|n" (n counts earlier fields of equal role and name) and
// what it showed.
struct FormField {
  std::string id;
  std::string key;
  Field field;
};

// The form fields of `observation` in element order: editable elements
// (TYPE_TEXT) and combo boxes, without browser chrome, password fields and
// address bars.
std::vector<FormField> fields(const json::Value& observation);

// Form-field values of the task's application as the task found and left
// them.
struct Fields {
  std::map<std::string, Field> first_seen;
  std::map<std::string, Field> last_seen;
  std::set<std::string> typed_keys;  // fields the task itself typed into or selected in
};

// One field change that the goal did not ask for.
struct FieldChange {
  std::string field;   // the name piece of the field key
  std::string before;  // the non-empty members, each cut to kChangeMemberChars, joined by " / "
  std::string after;
  friend bool operator==(const FieldChange&, const FieldChange&) = default;
};
inline constexpr std::size_t kChangeMemberChars = 80;

// Visible texts a completed task returns at most, and their characters.
inline constexpr std::size_t kMaxTexts = 300;
inline constexpr std::size_t kMaxTextChars = 8000;

// The record of one UI task, shared by the task table, the task body, the
// control loop and waiting callers.
//
// Locks: `status_mu_`, `kept_mu_`, `memory_mu_` and `fields_mu_` are leaf
// locks, never two held at once: finish() takes fields_mu_ (in watch, then for the
// changes), then status_mu_; succeeded() takes memory_mu_, then status_mu_
// only to write "download". The learned application is set once and read
// without a lock afterwards; `cancel` and `uncovered` are atomics.
class Task {
 public:
  // A running task created now on `clock`, which must outlive it.
  Task(std::string id, std::string agent, Spec spec, const rt::Clock& clock);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& id() const { return id_; }
  const std::string& agent() const { return agent_; }
  const Spec& spec() const { return spec_; }
  rt::Clock::time_point started() const { return started_; }
  std::chrono::system_clock::time_point started_at() const { return started_at_; }

  // Whether the status is still "running".
  bool running() const;
  // A copy of the status JSON; while running with the current elapsed_ms.
  json::Value answer() const;
  // Ends the task with `word` ("completed", "needs_help", "timed_out",
  // "cancelled"). A "completed" or "needs_help" with field changes the goal
  // did not name becomes "needs_help" with a reason that names them; the
  // other words keep theirs. With an observation: its fields are watched
  // first, a completed task with return_text gets its visible texts, and a
  // completed task's observation loses "elements" and "observation_id".
  // Called once, by whoever ends the task; it does not look at the status.
  void finish(std::string_view word, std::string_view reason, std::optional<json::Value> observation);
  // Whether the success condition holds on `observation`, the condition's
  // elements possibly seen on earlier observations of the same window (a
  // new window title starts again). Element parts need the task's
  // application in front; a met download condition writes "download".
  bool succeeded(const json::Value& observation);
  // Replaces summary.cost_usd with the running total `usd`.
  void cost(double usd);
  // Adds `amount` to the summary counter `key`, created when missing; a
  // counter that is not a non-negative integer counts as 0.
  void count(std::string_view key, std::uint64_t amount);
  // Records that the task typed into or selected in element `element_id`.
  void typed(const json::Value& observation, std::string_view element_id);
  // Records the form-field values of an observation of the task's
  // application (other applications are ignored). Values stay in memory
  // with the task only; password fields are never recorded.
  void watch(const json::Value& observation);
  // The front application of the task's first observation, when the
  // request names none; only the first call has an effect.
  void learn_app(std::string app);
  // spec.expected_app, else the learned application, else empty.
  std::string_view expected_app() const;

  // Replaces the kept observation (the last one the agent worker made for
  // this task) with `observation`, which may be none. Also after finish().
  void keep_observation(std::optional<ui::Observation> observation);
  // Takes the kept observation out of the task when its id is
  // `observation_id`; afterwards the task keeps none. Nothing when none is
  // kept or it has another id (the kept one then stays).
  std::optional<ui::Observation> take_kept(std::string_view observation_id);

  std::atomic<bool> cancel{false};
  std::atomic<bool> uncovered{false};

 private:
  std::vector<FieldChange> unasked_changes() const;
  std::uint64_t elapsed_ms() const;

  const std::string id_;
  const std::string agent_;
  const Spec spec_;
  const rt::Clock& clock_;
  const rt::Clock::time_point started_;
  const std::chrono::system_clock::time_point started_at_;

  mutable std::mutex status_mu_;
  json::Value status_;  // guarded by status_mu_

  std::mutex kept_mu_;
  std::optional<ui::Observation> kept_;  // guarded by kept_mu_

  std::mutex memory_mu_;
  std::string memory_window_;           // guarded by memory_mu_
  std::vector<ui::Seen> memory_results_;  // guarded by memory_mu_

  mutable std::mutex fields_mu_;
  Fields fields_;  // guarded by fields_mu_

  std::once_flag learn_once_;
  std::atomic<bool> learned_{false};
  std::string learned_app_;  // written once before learned_ is set
};

}  // namespace quillory::account::ui_tasks
