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
// A task runs as one control loop that reaches the desktop only through
// steps to the agent worker and asks the planner for each next step:
//
//   auto planner = std::make_unique<ui_tasks::HostedPlanner>(std::move(provider), clock);
//   auto ended = co_await ui_tasks::control(task, step_sender, std::move(planner), clock);
//   if (!ended) task->finish("needs_help", ended.error(), std::nullopt);
//
// Observations are observe_ui answers as JSON ("app", "window", "elements"
// and of each element "id", "role", "label", "value", "context", "actions",
// "chrome", "password"); missing or wrongly typed members read as empty.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent/planner/ui.h"
#include "app/agent/planner/uvo.h"
#include "app/agent/reader/observation.h"
#include "base/json/json.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/short_names.h"

namespace quillory::account::ui_tasks {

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

class Task;

// A tool's answer to a step: its result JSON, or the tool's error text.
using StepResult = std::expected<json::Value, std::string>;

// One tool call that a running task asks the agent worker to make, exactly
// as an agent would send it; the worker answers on `reply` (or drops it).
struct TaskStep {
  std::shared_ptr<Task> task;  // checked by the worker before it runs anything
  std::string_view tool;       // "observe_ui", "act_on_element", "activate_app" or "open_url"
  json::Value args;
  rt::OneshotSender<StepResult> reply;
};

// Room of the worker's step channel. A task has at most one step
// outstanding, so a full channel only delays the next send.
inline constexpr std::size_t kStepQueue = 4;
using StepSender = rt::Sender<TaskStep>;

inline constexpr std::string_view kStepStoppedText = "Task cancelled or time limit reached";
inline constexpr std::string_view kLinkClosedText = "The desktop link closed";
inline constexpr std::string_view kStepInterruptedText = "The desktop command was interrupted";

// The record of one UI task, shared by the task table, the task body, the
// control loop and waiting callers.
//
// Locks: `status_mu_`, `kept_mu_`, `memory_mu_` and `fields_mu_` are leaf
// locks, never two held at once: finish() takes fields_mu_ (in watch, then for the
// changes), then status_mu_; succeeded() takes memory_mu_, then status_mu_
// only to write "download". The learned application is set once and read
// without a lock afterwards; `cancel`, `uncovered` and `finished_` are
// atomics.
class Task : public std::enable_shared_from_this<Task> {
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
  // The first call ends the task and returns true. The control loop and the
  // task body may both end it at once (a cancel while the loop completes);
  // every later call returns false and changes nothing, so the status that
  // was given first is the one every caller reads.
  bool finish(std::string_view word, std::string_view reason, std::optional<json::Value> observation);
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

  // Sets the status JSON's "steps" to `steps` and appends `entry` to its
  // "trace", in one update.
  void record_step(std::uint32_t steps, json::Value entry);

  // Whether the cancel flag is set or spec.timeout_ms has passed since
  // started() on the task's clock.
  bool stopping() const;

  // Sends one step for this task (which must be owned by a shared_ptr) and
  // waits for the worker's answer, returned unchanged. Fails with
  // kStepStoppedText when stopping() (nothing is sent), kLinkClosedText when
  // the worker's side of `steps` is gone, kStepInterruptedText when the
  // worker dropped the step unanswered. No deadline of its own: the task
  // body bounds it; dropping the wait discards a later answer.
  boost::asio::awaitable<StepResult> step(StepSender& steps, std::string_view tool, json::Value args);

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

  // Claimed by the first finish() before it writes the status.
  std::atomic<bool> finished_{false};

  std::once_flag learn_once_;
  std::atomic<bool> learned_{false};
  std::string learned_app_;  // written once before learned_ is set
};

// ---------------------------------------------------------------- steps and screen waits
//
// A task never touches the accessibility bus or input devices itself: its
// observations and actions travel as steps to the agent worker. These are
// called only by the control loop, from the task body's task.

// What the loop's steps and waits need: the task, its clone of the worker's
// step sender and the clock it waits on (the task's own clock).
struct Steps {
  std::shared_ptr<Task> task;
  StepSender sender;
  rt::Clock* clock = nullptr;
};

// {"display": spec.display}, with "uncovered": true once the task's
// uncovered flag is set.
json::Value observe_args(const Task& task);

// A full observation ("observe_ui" with observe_args); on success adds its
// observation_ms and cover_ms (a non-negative integer, else 0) to
// "observe_ms" and "cover_ms" and 1 to "reads". An error counts nothing.
boost::asio::awaitable<StepResult> observe(Steps& s);
// An observation for waiting: "display" only; counts "observe_ms" and
// "reads", never "cover_ms".
boost::asio::awaitable<StepResult> observe_fast(Steps& s);

// A number that names the screen of `observation` within one run: SipHash-1-3
// (zero key) over app, window and the "screen" fingerprint (or, without one,
// the element list). Never stored or sent.
std::uint64_t screen_key(const json::Value& observation);
// Whether two observations show one screen: same app and window (absent as
// null), and the same "screen" fingerprint when both carry one, else equal
// element lists. Observation ids do not matter.
bool same_screen(const json::Value& a, const json::Value& b);

// An operation already tried on an element of this role and label without
// changing the screen.
struct Spent {
  std::string role;
  std::string label;
  std::string operation;
};
// A copy of `observation` in which elements of a spent (role, label) no
// longer offer the spent operations; elements whose role or label is not a
// string, and non-array members, are left as they are.
json::Value without_spent(const json::Value& observation, const std::vector<Spent>& spent);

// The task's success condition was seen; the task is finished "completed".
struct Completed {};
// A step failed with this text; the task is not finished.
struct Failed {
  std::string error;
};
// The screen differs from the one the planner decided on.
struct Changed {};
// The observation a wait ends with.
struct Observed {
  json::Value observation;
};

using TransitionOutcome = std::variant<Completed, Failed, Observed>;
using SettleOutcome = std::variant<Completed, Failed, Changed, Observed>;

inline constexpr std::string_view kCompletedText = "The requested UI postcondition was independently observed";
inline constexpr std::chrono::milliseconds kFirstLook{60};
inline constexpr std::chrono::milliseconds kSettleInterval{400};
inline constexpr std::uint32_t kSettlePolls = 5;

// Waits after an action until the screen has changed from `before` and then
// held still for `stable` fast observations in a row (stable 1: the first
// different one), or until `longest` has passed, the task was cancelled or
// timed out. Fast observations come 60 ms after the start and then every
// `interval`; one that meets the success condition finishes the task. Ends
// with the last fast observation, or a full one when `uncovered` is set.
boost::asio::awaitable<TransitionOutcome> transition(Steps& s, const json::Value& before,
                                                     rt::Clock::duration longest, rt::Clock::duration interval,
                                                     std::uint32_t stable);
// Checks that the screen the planner said DONE or BLOCKED on stays as it
// was: at most 5 fast observations 400 ms apart while the next pause fits
// into `left`, then one full observation (not tested for success). Changed
// as soon as one differs from `decided`.
boost::asio::awaitable<SettleOutcome> settle(Steps& s, const json::Value& decided, rt::Clock::duration left);

// ---------------------------------------------------------------- the control loop

// The planner as the control loop uses it: the hosted planner Uvo
// (HostedPlanner) or a test's scripted one.
class Planner {
 public:
  virtual ~Planner() = default;
  // The next step for `observation`, or nothing when `left` passed first
  // (the planner's work in flight is then abandoned). `observation` and what
  // `in` views are borrowed until the await ends.
  virtual boost::asio::awaitable<std::optional<std::expected<uvo::Decision, std::string>>> choose(
      const json::Value& observation, const uvo::Inputs& in, double min_confidence, rt::Clock::duration left) = 0;
  // A value to type into element `target`, from the text provider.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> text(std::string_view goal,
                                                                               const json::Value& observation,
                                                                               std::string_view target) = 0;
  // Planner exchanges since the last take, reset to 0 in one exchange.
  virtual std::uint64_t take_calls() = 0;
  // The cost billed so far, in 10^-9 US dollars.
  virtual std::uint64_t cost_nanos() const = 0;
};

// The hosted planner: `uvo::Provider` with its deadline raced on `clock`
// (which must outlive it).
class HostedPlanner final : public Planner {
 public:
  HostedPlanner(uvo::Provider provider, rt::Clock& clock) : provider_(std::move(provider)), clock_(clock) {}
  boost::asio::awaitable<std::optional<std::expected<uvo::Decision, std::string>>> choose(
      const json::Value& observation, const uvo::Inputs& in, double min_confidence,
      rt::Clock::duration left) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> text(std::string_view goal,
                                                                       const json::Value& observation,
                                                                       std::string_view target) override;
  std::uint64_t take_calls() override { return provider_.take_calls(); }
  std::uint64_t cost_nanos() const override { return provider_.cost_nanos(); }

 private:
  uvo::Provider provider_;
  rt::Clock& clock_;
};

inline constexpr std::string_view kNoAppText = "No application is in front; give expected_app";
inline constexpr std::string_view kForegroundChangedText =
    "Foreground application changed; controller yielded the desktop";
inline constexpr std::string_view kNoChoiceText =
    "Uvo did not choose the next step within step_timeout_ms; continue from this observation with "
    "act_on_element or the screen tools";
inline constexpr std::string_view kStillScreenText = "The screen did not change for 10 s while the controller waited";
inline constexpr std::string_view kUnverifiedDoneText = "Model stopped without a verified postcondition";
inline constexpr std::string_view kBlockedText = "Uvo found no supported step toward the goal";
inline constexpr std::string_view kForbiddenText = "The next step is a forbidden control; the controller did not act";
inline constexpr std::string_view kLoopText =
    "Uvo chose the same action on the same screen a third time (a loop); the controller did not act. Continue "
    "from this observation with act_on_element or the screen tools";
inline constexpr std::string_view kNoEffectText = "Three actions in a row did not change the screen";
inline constexpr std::string_view kActionBudgetText = "Action budget reached";
inline constexpr std::string_view kUncertainPrefix = "Uvo was uncertain";
inline constexpr std::string_view kStalePrefix = "STALE_OBSERVATION:";
inline constexpr std::string_view kCoveredMark = "target is covered";

// Limits of the loop, each counted over the whole task.
inline constexpr std::uint32_t kUncertainRetriesFresh = 1;
inline constexpr std::uint32_t kUncertainRetries = 3;
inline constexpr std::uint32_t kCoveredRetries = 3;
inline constexpr std::uint32_t kNoEffectLimit = 3;   // actions in a row without a change
inline constexpr std::uint32_t kRepeatLimit = 3;     // the same choice on the same screen
// A WAIT after this long without a change gives up; a partial download is
// waited for this long per iteration.
inline constexpr std::chrono::seconds kStillLimit{10};
inline constexpr std::chrono::seconds kDownloadWait{10};
inline constexpr std::chrono::milliseconds kPause{250};
inline constexpr std::size_t kTraceErrorChars = 160;
inline constexpr std::size_t kRecentLabelChars = 120;

// Runs one UI task from its start to its end through `steps` (the task's
// clone of the worker's step sender) and `planner` (owned, dropped at the
// end), waiting on `clock` (the task's clock). Completes with nothing once
// it has finished the task itself, or with an error text after which the
// caller finishes the task "needs_help" with that text and no observation.
// May be dropped at any wait (cancel, time-out); it then sends nothing more.
boost::asio::awaitable<std::expected<void, std::string>> control(std::shared_ptr<Task> task, StepSender steps,
                                                                 std::unique_ptr<Planner> planner,
                                                                 rt::Clock& clock);

}  // namespace quillory::account::ui_tasks
