#include "app/agent/planner/ui_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/clock.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace quillory::account::ui_tasks {
namespace {

const json::Value kSuccess{{"role", "Button"}, {"label", "Save"}};

json::Value request(json::Value extra = json::Value::object()) {
  json::Value args{{"goal", "Fill in the form"}, {"success", kSuccess}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// "ok", or the text the agent would see.
std::string verdict(const json::Value& args) {
  auto spec = read_spec(args);
  if (!spec) return spec.error();
  const auto refusal = check_bounds(*spec);
  return refusal ? *refusal : "ok";
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SpecRead, DefaultsAndAGeneratedRequestId) {
  auto spec = read_spec(request());
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_TRUE(spec->request_id.starts_with("auto-"));
  ASSERT_EQ(spec->request_id.size(), 37u);
  EXPECT_EQ(spec->request_id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << spec->request_id;
  EXPECT_NE(read_spec(request())->request_id, spec->request_id);
  EXPECT_EQ(spec->max_steps, 20u);
  EXPECT_EQ(spec->timeout_ms, 30000u);
  EXPECT_EQ(spec->min_confidence, 0.55);
  EXPECT_EQ(spec->step_timeout_ms, 2000u);
  EXPECT_EQ(spec->display, 1u);
  EXPECT_TRUE(spec->activate);
  EXPECT_FALSE(spec->return_text);
  EXPECT_FALSE(spec->expected_app);
  EXPECT_FALSE(spec->open_url);
  EXPECT_EQ(spec->success.label, "Save");
  EXPECT_EQ(read_spec(request({{"request_id", "r1"}}))->request_id, "r1");
}

TEST(SpecRead, RefusesWithTheSchemaText) {
  const std::string refused(kInvalidArgumentsText);
  const std::vector<json::Value> cases{
      {{"goal", "g"}},
      {{"success", kSuccess}},
      request({{"gaol", "typo"}}),
      request({{"max_steps", "20"}}),
      request({{"max_steps", 20.0}}),
      request({{"max_steps", -1}}),
      request({{"display", 4294967296}}),
      request({{"success", {{"role", "Button"}, {"label", "Save"}, {"colour", "red"}}}}),
      request({{"text_values", {1}}}),
      request({{"device", "d1"}}),
      json::Value::array({"Fill in the form", kSuccess}),
      json::Value("goal"),
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c), refused) << c.dump();
}

TEST(SpecBounds, EachFieldInItsRange) {
  const std::string bounds(kBoundsText);
  const std::string refusal(ui::kConditionRefusal);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    json::Value extra;
    std::string verdict;
  };
  const std::vector<Case> cases{
      {{{"request_id", "   "}}, bounds},
      {{{"request_id", std::string(128, 'r')}}, "ok"},
      {{{"request_id", std::string(129, 'r')}}, bounds},
      {{{"request_id", repeat("\u20ac", 43)}}, bounds},
      {{{"goal", " \n"}}, bounds},
      {{{"goal", std::string(4000, 'g')}}, "ok"},
      {{{"goal", std::string(4001, 'g')}}, bounds},
      {{{"expected_app", " "}}, bounds},
      {{{"expected_app", std::string(201, 'a')}}, bounds},
      {{{"expected_app", "Editor"}}, "ok"},
      {{{"max_steps", 0}}, bounds},
      {{{"max_steps", 50}}, "ok"},
      {{{"max_steps", 51}}, bounds},
      {{{"timeout_ms", 999}}, bounds},
      {{{"timeout_ms", 120001}}, bounds},
      {{{"min_confidence", 0}}, "ok"},
      {{{"min_confidence", 1}}, "ok"},
      {{{"min_confidence", 1.0000001}}, bounds},
      {{{"min_confidence", -0.1}}, bounds},
      {{{"step_timeout_ms", 499}}, bounds},
      {{{"step_timeout_ms", 60001}}, bounds},
      {{{"display", 0}}, bounds},
      {{{"display", 4000000000u}}, "ok"},
      {{{"text_values", {"a\nb"}}}, bounds},
      {{{"text_values", {"a\tb"}}}, bounds},
      {{{"text_values", {std::string(2001, 'v')}}}, bounds},
      {{{"text_values", {std::string(2000, 'v'), ""}}}, "ok"},
      {{{"text_values", {repeat("\u00e9", 2000)}}}, "ok"},
      {{{"text_values", std::vector<std::string>(21, "v")}}, bounds},
      {{{"text_values", std::vector<std::string>(20, "v")}}, "ok"},
      {{{"forbidden_labels", {"  "}}}, bounds},
      {{{"forbidden_labels", {std::string(201, 'f')}}}, bounds},
      {{{"forbidden_labels", std::vector<std::string>(21, "pay")}}, bounds},
      {{{"forbidden_labels", {"pay", repeat("\u00e9", 200)}}}, "ok"},
      {{{"open_url", "ftp://example.org/"}}, bounds},
      {{{"open_url", "https:///path"}}, bounds},
      {{{"open_url", "https://example.org/a b"}}, bounds},
      {{{"open_url", "https://x.org/" + std::string(1987, 'a')}}, bounds},
      {{{"open_url", "HTTPS://example.org/"}}, "ok"},
      {{{"success", {{"contains", true}}}}, refusal},
      {{{"success", {{"contains", true}}}, {"display", 0}}, bounds},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(request(c.extra)), c.verdict) << c.extra.dump();
  Spec spec = *read_spec(request());
  spec.min_confidence = nan;
  EXPECT_EQ(check_bounds(spec), bounds);
}

TEST(SpecWrite, ReadsBackEqual) {
  const Spec spec = *read_spec(request({{"expected_app", "Editor"}, {"text_values", {"x"}}, {"open_url", "https://a.org"}}));
  const auto again = json::read<Spec>(json::write(spec));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, spec);
}

TEST(WebAddress, HttpOrHttpsWithAHostWithoutWhiteSpace) {
  struct Case {
    std::string address;
    bool ok;
  };
  const std::vector<Case> cases{
      {"https://example.org", true},   {"http://127.0.0.1:8080/x?y#z", true}, {"HTTPS://Example.org/", true},
      {"ftp://example.org", false},    {"https://", false},                   {"http:/x", false},
      {"https://a b", false},          {"https://a\u2003b", false},           {"https://a\u00a0b", false},
      {"/relative/path", false},       {"example.org", false},                {"https://a\tb", false},
      {"-https://x.org", false},                {"https://x.org/" + std::string(1986, 'a'), true},
      {"https://x.org/" + std::string(1987, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(web_address(c.address), c.ok) << c.address;
}

TEST(SameApp, WholeWordPrefixes) {
  EXPECT_TRUE(same_app("editor", "Editor Pro"));
  EXPECT_TRUE(same_app(" EDITOR ", "editor"));
  EXPECT_FALSE(same_app("edit", "Editor"));
  EXPECT_FALSE(same_app("", "Editor"));
  EXPECT_FALSE(same_app("Editor", " "));
  EXPECT_FALSE(same_app("  ", " "));
  EXPECT_TRUE(same_app("Files", "files"));
  EXPECT_TRUE(same_app(" Editor Pro ", "editor"));
}

json::Value element(std::string id, std::string role, std::string label, std::string value,
                    json::Value more = json::Value::object()) {
  json::Value e{{"id", id}, {"role", role}, {"label", label}, {"value", value}, {"actions", {"TYPE_TEXT"}}};
  for (auto& [k, v] : more.items()) e[k] = v;
  return e;
}

json::Value observation(std::vector<json::Value> elements, std::string window = "Form", std::string app = "Editor") {
  return json::Value{{"app", app}, {"window", window}, {"observation_id", "o1"}, {"elements", std::move(elements)}};
}

TEST(Fields, KeysCountAlikeFieldsAndSkipWhatIsNeverRecorded) {
  const auto f = fields(observation({
      element("e1", "TextField", "Name", "Ann", {{"context", "Billing"}}),
      element("e2", "TextField", "Name", "Bob"),
      element("e3", "Entry", "Street", "", {{"context", "Shipping"}}),
      element("e4", "TextField", "Secret", "x", {{"password", true}}),
      element("e5", "TextField", "Address bar", "x"),
      element("e6", "TextField", "Address and search bar", "x", {{"chrome", false}}),
      element("e7", "TextField", "Find", "x", {{"chrome", true}}),
      element("e8", "ComboBox", "Country", "Peru", {{"actions", json::Value::array()}}),
      element("e9", "Button", "OK", "", {{"actions", {"PRESS"}}}),
  }));
  std::vector<std::string> keys;
  for (const auto& x : f) keys.push_back(x.id + " " + x.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"e1 Form|TextField|Name|0", "e2 Form|TextField|Name|1",
                                            "e3 Form|Entry|Shipping|0", "e8 Form|ComboBox|Country|0"}));
  EXPECT_EQ(f[0].field, (Field{"Name", "Ann", "Billing"}));
  EXPECT_TRUE(fields(json::Value{{"app", "Editor"}}).empty());
}

Spec spec_of(json::Value extra = json::Value::object()) { return *read_spec(request(std::move(extra))); }

TEST(TaskStatus, RightAfterStart) {
  rt::ManualClock clock;
  Task task("0123456789abcdef0123456789abcdef", "agent-1", spec_of(), clock);
  EXPECT_TRUE(task.running());
  EXPECT_EQ(json::write(task.answer()),
            R"({"elapsed_ms":0,"route":"uvo","status":"running","steps":0,"summary":{"cost_usd":0.0,)"
            R"("inference_ms":0,"native_actions":0,"native_ms":0,"observe_ms":0,"uvo_calls":0},)"
            R"("task_id":"0123456789abcdef0123456789abcdef","text":"UI task started. Poll ui_task_status or call )"
            R"(cancel_ui_task.","trace":[]})");
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(task.answer()["elapsed_ms"], 1500);
  task.finish("cancelled", "Stopped", std::nullopt);
  clock.advance(std::chrono::milliseconds(700));
  const json::Value done = task.answer();
  EXPECT_FALSE(task.running());
  EXPECT_EQ(done["elapsed_ms"], 1500);
  EXPECT_EQ(done["text"], "UI task 0123456789abcdef0123456789abcdef: cancelled. Stopped");
  EXPECT_EQ(done["reason"], "Stopped");
  EXPECT_FALSE(done.contains("observation"));
  EXPECT_FALSE(done.contains("changed_fields"));
}

TEST(TaskStatus, CountAndCost) {
  rt::ManualClock clock;
  Task task("t", "a", spec_of(), clock);
  task.count("uvo_calls", 2);
  task.count("uvo_calls", 3);
  task.count("reads", 4);
  task.cost(0.25);
  task.cost(0.5);
  const json::Value summary = task.answer()["summary"];
  EXPECT_EQ(summary["uvo_calls"], 5);
  EXPECT_EQ(summary["reads"], 4);
  EXPECT_EQ(summary["cost_usd"], 0.5);
  task.count("cost_usd", 1);  // not an integer: counts from 0
  EXPECT_EQ(task.answer()["summary"]["cost_usd"], 1);
}

// A task whose goal names the Name field and whose observations come from Editor.
struct Changes {
  rt::ManualClock clock;
  Task task{"t1", "a", spec_of({{"goal", "Set the name to Ann and press \"OK\""}, {"expected_app", "Editor"}}), clock};

  json::Value first() {
    return observation({element("e1", "TextField", "Name", "Bob"), element("e2", "TextField", "City", "Oslo"),
                        element("e3", "TextField", "Notes", ""), element("e4", "TextField", "Phone", "123"),
                        element("e5", "TextField", "Zip", "0150")});
  }
};

TEST(TaskFinish, UnaskedChangesTurnCompletedIntoNeedsHelp) {
  Changes c;
  c.task.watch(c.first());
  c.task.typed(c.first(), "e4");
  c.task.watch(observation({element("e1", "TextField", "Name", "Ann"), element("e2", "TextField", "City", "Rome"),
                            element("e3", "TextField", "Notes", "filled"), element("e4", "TextField", "Phone", "456"),
                            element("e5", "TextField", "Zip", "0150")}));
  c.task.watch(observation({element("e2", "TextField", "City", "Lima")}, "Form", "Other app"));
  c.task.finish("completed", "The form shows the name", std::nullopt);
  const json::Value s = c.task.answer();
  EXPECT_EQ(s["status"], "needs_help");
  EXPECT_EQ(s["reason"],
            "The form shows the name. The task also changed fields that the goal did not name (City); check them "
            "(changed_fields) before you continue");
  EXPECT_EQ(s["changed_fields"], json::Value::parse(R"([{"after":"City / Rome","before":"City / Oslo","field":"City"}])"));
}

TEST(TaskFinish, MentionedValuesAndEndWordsThatStay) {
  for (const char* word : {"cancelled", "timed_out"}) {
    Changes c;
    c.task.watch(c.first());
    c.task.finish(word, "Stopped",
                  observation({element("e2", "TextField", "City", "Rome"), element("e5", "TextField", "Zip", "9")}));
    const json::Value s = c.task.answer();
    EXPECT_EQ(s["status"], word);
    EXPECT_EQ(s["reason"], "Stopped");
    EXPECT_EQ(s["changed_fields"].size(), 2u);
    EXPECT_TRUE(s["observation"].contains("elements"));
  }
  Changes c;
  c.task.watch(c.first());
  // "Ann" is mentioned in the goal; the field labelled "Name" is named by it.
  c.task.finish("needs_help", "Stuck", observation({element("e2", "TextField", "City", "Ann")}));
  EXPECT_FALSE(c.task.answer().contains("changed_fields"));
  EXPECT_EQ(c.task.answer()["reason"], "Stuck");
}

TEST(TaskFinish, CompletedDropsElementsAndReturnsVisibleTexts) {
  rt::ManualClock clock;
  std::vector<json::Value> many{
      {{"role", "Heading"}, {"label", " Invoice "}},
      {{"role", "StaticText"}, {"label", ""}, {"value", "Total 10"}},
      {{"role", "StaticText"}, {"label", "Invoice"}},
      {{"role", "Text"}, {"label", " "}},
      {{"role", "Entry"}, {"label", "Pin"}, {"value", "1234"}, {"password", true}},
      {{"role", "Entry"}, {"label", ""}, {"value", "x"}},
      {{"role", "Button"}, {"label", "OK"}},
  };
  Task with_text("t", "a", spec_of({{"return_text", true}}), clock);
  with_text.finish("completed", "Done", observation(many));
  const json::Value s = with_text.answer();
  EXPECT_EQ(s["texts"], json::Value::parse(R"(["Invoice","Total 10",": x"])"));
  EXPECT_FALSE(s["observation"].contains("elements"));
  EXPECT_FALSE(s["observation"].contains("observation_id"));
  EXPECT_EQ(s["observation"]["window"], "Form");

  Task without("t", "a", spec_of(), clock);
  without.finish("completed", "Done", observation(many));
  EXPECT_FALSE(without.answer().contains("texts"));
  Task helped("t", "a", spec_of({{"return_text", true}}), clock);
  helped.finish("needs_help", "Stuck", observation(many));
  EXPECT_FALSE(helped.answer().contains("texts"));
  EXPECT_TRUE(helped.answer()["observation"].contains("elements"));
  Task empty("t", "a", spec_of({{"return_text", true}}), clock);
  empty.finish("completed", "Done", observation({}));
  EXPECT_EQ(empty.answer()["texts"], json::Value::array());
}

TEST(TaskFinish, VisibleTextsStopAt300TextsAnd8000Characters) {
  rt::ManualClock clock;
  std::vector<json::Value> texts;
  for (int i = 0; i < 301; ++i) texts.push_back({{"role", "Cell"}, {"label", "c" + std::to_string(i)}});
  Task many("t", "a", spec_of({{"return_text", true}}), clock);
  many.finish("completed", "Done", observation(texts));
  EXPECT_EQ(many.answer()["texts"].size(), 300u);
  EXPECT_EQ(many.answer()["texts"][299], "c299");

  std::vector<json::Value> long_texts;
  for (char c = 'a'; c < 'a' + 5; ++c) long_texts.push_back({{"role", "Text"}, {"label", std::string(1999, c)}});
  Task chars("t", "a", spec_of({{"return_text", true}}), clock);
  chars.finish("completed", "Done", observation(long_texts));
  EXPECT_EQ(chars.answer()["texts"].size(), 4u);
}

// How a task can end: the control loop with the screen it ended on, or the
// task body without one.
struct End {
  const char* word;
  const char* reason;
  bool with_screen;
};
constexpr End kLoopCompleted{"completed", "Seen", true};
constexpr End kLoopStuck{"needs_help", "Stuck", true};
constexpr End kBodyCancelled{"cancelled", "Stopped", false};
constexpr End kBodyTimedOut{"timed_out", "Stopped", false};

// A screen on which the task changed a field that the goal did not name,
// so that a finish with it would also add changed_fields, texts and an
// observation.
json::Value final_screen() {
  return observation({element("e1", "TextField", "City", "Rome"), {{"role", "Heading"}, {"label", "Saved"}}});
}

bool end_task(Task& task, const End& end) {
  return task.finish(end.word, end.reason, end.with_screen ? std::optional(final_screen()) : std::nullopt);
}

Task ending_task(const rt::Clock& clock) {
  return Task("t", "a", spec_of({{"expected_app", "Editor"}, {"return_text", true}}), clock);
}

TEST(TaskFinish, TheFirstEndStandsAndALaterOneChangesNothing) {
  const std::vector<std::pair<End, End>> orders{{kLoopCompleted, kBodyCancelled},
                                                {kBodyCancelled, kLoopCompleted},
                                                {kLoopStuck, kBodyTimedOut},
                                                {kBodyTimedOut, kLoopStuck}};
  for (const auto& [first, later] : orders) {
    SCOPED_TRACE(std::string(first.word) + " then " + later.word);
    rt::ManualClock clock;
    Task task = ending_task(clock);
    task.watch(observation({element("e1", "TextField", "City", "Oslo")}));
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(end_task(task, first));
    const json::Value ended = task.answer();
    EXPECT_EQ(ended["status"], first.with_screen ? "needs_help" : first.word);  // City changed unasked
    EXPECT_EQ(ended["elapsed_ms"], 100);
    EXPECT_EQ(ended.contains("observation"), first.with_screen);

    clock.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(end_task(task, later));
    EXPECT_EQ(task.answer(), ended);
    EXPECT_FALSE(task.running());
  }
}

TEST(TaskFinish, ConcurrentEndsKeepTheFirstAndShowItOnce) {
  for (int round = 0; round < 2000; ++round) {
    rt::ManualClock clock;
    Task task = ending_task(clock);
    std::latch go(3);
    std::atomic<int> done{0};
    bool loop_won = false, body_won = false;
    std::thread loop([&] {
      go.arrive_and_wait();
      loop_won = end_task(task, kLoopCompleted);
      done.fetch_add(1);
    });
    std::thread body([&] {
      go.arrive_and_wait();
      body_won = end_task(task, kBodyCancelled);
      done.fetch_add(1);
    });
    // A caller waiting for the end, as the agent worker's waits do: the
    // first status it reads that is not "running" is the one it reports.
    std::optional<json::Value> reported;
    go.arrive_and_wait();
    while (done.load() < 2 || !reported) {
      json::Value now = task.answer();
      if (!reported && now["status"] != "running") reported = std::move(now);
    }
    loop.join();
    body.join();
    ASSERT_NE(loop_won, body_won) << "round " << round;
    const json::Value kept = task.answer();
    ASSERT_EQ(kept, *reported) << "round " << round;
    ASSERT_EQ(kept["status"], loop_won ? "completed" : "cancelled") << "round " << round;
    ASSERT_EQ(kept["text"], "UI task t: " + kept["status"].get<std::string>() + ". " +
                                (loop_won ? kLoopCompleted.reason : kBodyCancelled.reason));
    ASSERT_EQ(kept.contains("observation"), loop_won) << "round " << round;
  }
}

TEST(TaskSucceeded, ElementsRememberedPerWindow) {
  rt::ManualClock clock;
  Task task("t", "a",
            spec_of({{"expected_app", "editor"},
                     {"success",
                      {{"elements", {{{"role", "Link"}, {"label", "Help"}}, {{"role", "Link"}, {"label", "About"}}}}}}}),
            clock);
  const json::Value help{{"role", "Link"}, {"label", "Help"}};
  const json::Value about{{"role", "Link"}, {"label", "About"}};
  EXPECT_FALSE(task.succeeded(observation({help}, "Start", "Editor Pro")));
  EXPECT_TRUE(task.succeeded(observation({about}, "Start", "Editor Pro")));
  EXPECT_FALSE(task.succeeded(observation({about}, "Other", "Editor Pro")));
  EXPECT_TRUE(task.succeeded(observation({help}, "Other", "Editor Pro")));
  EXPECT_FALSE(task.succeeded(observation({help, about}, "Other", "Files")));
  EXPECT_FALSE(task.succeeded(json::Value{{"window", "Other"}, {"elements", {help, about}}}));
}

TEST(TaskSucceeded, AnApplicationIsLearnedOnce) {
  rt::ManualClock clock;
  Task task("t", "a", spec_of(), clock);
  const json::Value save = observation({{{"role", "Button"}, {"label", "Save"}}}, "Form", "Editor");
  EXPECT_FALSE(task.succeeded(save));
  task.learn_app("Editor");
  task.learn_app("Files");
  EXPECT_EQ(task.expected_app(), "Editor");
  EXPECT_TRUE(task.succeeded(save));
}

TEST(TaskSucceeded, DownloadOnlyIgnoresTheFrontApplication) {
  quillory_testing::TempDir home;
  quillory_testing::ScopedEnv home_env("HOME", home.path().string());
  std::filesystem::create_directory(home.path() / "Downloads");
  Task task("t", "a", spec_of({{"success", {{"download", {{"extension", "pdf"}}}}}}), rt::system_clock());
  EXPECT_FALSE(task.succeeded(json::Value::object()));
  const auto pdf = home.path() / "Downloads" / "report.pdf";
  std::ofstream(pdf) << "%PDF";
  // File times are coarser than the clock: put this one clearly after the start.
  ASSERT_EQ(std::system(("touch -d '1 hour' '" + pdf.string() + "'").c_str()), 0);
  EXPECT_TRUE(task.succeeded(json::Value::object()));
  EXPECT_EQ(task.answer()["download"], "report.pdf");
}

ui::Observation observation_with_id(std::string id) {
  ui::Observation o;
  o.id = std::move(id);
  o.tree.app = "Editor";
  return o;
}

TEST(TaskKept, TakenOnceByItsIdAndReplacedByTheNextStep) {
  rt::ManualClock clock;
  Task task("t", "a", spec_of(), clock);
  EXPECT_FALSE(task.take_kept("o1"));

  task.keep_observation(observation_with_id("o1"));
  EXPECT_FALSE(task.take_kept("o2"));
  task.keep_observation(observation_with_id("o2"));
  EXPECT_FALSE(task.take_kept("o1"));  // replaced

  task.finish("needs_help", "stuck", std::nullopt);
  auto taken = task.take_kept("o2");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->id, "o2");
  EXPECT_EQ(taken->tree.app, "Editor");
  EXPECT_FALSE(task.take_kept("o2"));  // the task keeps none afterwards

  task.keep_observation(observation_with_id("o3"));
  task.keep_observation(std::nullopt);
  EXPECT_FALSE(task.take_kept("o3"));
}

TEST(TaskKept, ConcurrentTakesHandTheObservationOutOnce) {
  rt::ManualClock clock;
  Task task("t", "a", spec_of(), clock);
  task.keep_observation(observation_with_id("o1"));
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (task.take_kept("o1")) taken.fetch_add(1);
      task.answer();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
}  // namespace quillory::account::ui_tasks
