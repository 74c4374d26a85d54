#include "app/agent/planner/uvo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/sys/sys.h"

namespace quillory::account::uvo {
namespace {

TEST(UvoPlain, LowerCasedWordsJoinedBySingleSpaces) {
  EXPECT_EQ(plain("Pay now!"), "pay now");
  EXPECT_EQ(plain("E-mail address:"), "e mail address");
  EXPECT_EQ(plain("  Größe\u00a0\u00a0Ä2 "), "größe ä2");
  EXPECT_EQ(plain("Schritt \u0663"), "schritt \u0663");
  EXPECT_EQ(plain(""), "");
  EXPECT_EQ(plain("…!? -"), "");
}

TEST(UvoSearchLabel, PrefixesOfThePlainForm) {
  for (const char* label :
       {"Search", "Pesquisar", "Type to search…", "Filter results", "Buscar", "Select a date", "Escolha",
        "Digite aqui", "Choose file", "Procurar", "Filtrar", "Selecione"}) {
    EXPECT_TRUE(search_label(label)) << label;
  }
  for (const char* label : {"Researcher", "Save", "", "Type", "Find"})
    EXPECT_FALSE(search_label(label)) << label;
}

TEST(UvoNamed, ShortLabelsOnlyInQuotesLongerOnesAsWholeWords) {
  struct Case {
    const char* goal;
    const char* label;
    const char* context;
    bool named;
  };
  const Case cases[] = {
      {"Click \"Go\"", "Go", "", true},
      {"go to settings", "Go", "", false},
      {"press 'ok' then leave", "OK", "", true},
      {"press \u201cOK\u201d", "OK", "", true},
      {"press \u2018OK\u2019", "OK", "", true},
      {"press \u00abOK\u00bb", "OK", "", true},
      {"press \"OK\u201d", "OK", "", false},
      {"Save all changes", "Save", "", true},
      {"Save all changes", "Sav", "", false},
      {"Enter the e-mail address", "E-mail address:", "", true},
      {"fill in the shipping city", "Text", "Shipping city", true},
      {"look up the shipping city", "Search", "Shipping city", false},
      {"type to search for kittens", "Type to search…", "Toolbar", true},
      {"anything", "!!", "", false},
      {"", "Save", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(named(c.goal, c.label, c.context), c.named) << c.goal << " / " << c.label;
}

TEST(UvoForbidden, SubstringIgnoringCase) {
  const std::vector<std::string> pay{" Pay "};
  EXPECT_TRUE(forbidden("Pay now", pay));
  EXPECT_TRUE(forbidden("Repayment", pay));
  EXPECT_FALSE(forbidden("Cancel", pay));
  EXPECT_FALSE(forbidden("Pay", {}));
  EXPECT_TRUE(forbidden("DELETE ALL", std::vector<std::string>{"cancel", "delete"}));
}

TEST(UvoHiddenControls, EnabledActionableForbiddenElements) {
  const std::vector<std::string> pay{"pay"};
  const json::Value observation{
      {"elements",
       {
           {{"label", "Pay now"}, {"enabled", true}, {"actions", {"PRESS"}}},
           {{"label", "Repayment plan"}, {"enabled", true}, {"actions", {"PRESS", "FOCUS"}}},
           {{"label", "Pay later"}, {"enabled", false}, {"actions", {"PRESS"}}},
           {{"label", "Pay here"}, {"enabled", true}, {"actions", json::Value::array()}},
           {{"label", "Pay there"}, {"enabled", "true"}, {"actions", {"PRESS"}}},
           {{"label", "Cancel"}, {"enabled", true}, {"actions", {"PRESS"}}},
           {{"label", 7}, {"enabled", true}, {"actions", {"PRESS"}}},
       }}};
  EXPECT_EQ(hidden_controls(observation, pay), 2u);
  EXPECT_EQ(hidden_controls(json::Value{{"app", "Shop"}}, pay), 0u);
  EXPECT_EQ(hidden_controls(json::Value{{"elements", "none"}}, pay), 0u);
}

// ---- The planner request ------------------------------------------------

json::Value button(std::string id, std::string label, json::Value extra = json::Value::object()) {
  json::Value e{{"id", std::move(id)},
                {"role", "Button"},
                {"label", std::move(label)},
                {"enabled", true},
                {"actions", {"CLICK"}}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

json::Value entry(std::string id, std::string label, json::Value extra = json::Value::object()) {
  json::Value e{{"id", std::move(id)},
                {"role", "Entry"},
                {"label", std::move(label)},
                {"enabled", true},
                {"actions", {"CLICK", "TYPE_TEXT"}}};
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

json::Value screen_of(json::Value elements) {
  return {{"app", "Shop"}, {"window", "Checkout"}, {"elements", std::move(elements)}};
}

struct Ask {
  std::string goal = "Fill in the form";
  std::string finish = "a button labelled \"Done\" is shown";
  std::vector<json::Value> recent;
  std::vector<std::string> values;
  std::vector<std::string> forbidden;
  Inputs inputs() const {
    return {.model = "uvo",
            .goal = goal,
            .finish = finish,
            .recent_actions = recent,
            .text_values = values,
            .forbidden_labels = forbidden};
  }
};

Request built(const Ask& ask, const json::Value& observation) {
  auto r = request(ask.inputs(), observation);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Request{};
}

TEST(UvoRequest, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(kStepRules.size(), 1405u);
  EXPECT_EQ(kTargetRules.size(), 212u);
  EXPECT_EQ(kConsequenceQuestion.size(), 254u);
  EXPECT_EQ(kAuthorizationQuestion.size(), 270u);
  EXPECT_NE(kAuthorizationQuestion.find("(for example \"submit the report\" or \"send the message\")"),
            std::string_view::npos);
}

TEST(UvoRequest, RefusesWithoutElementsOrWithAnOfferedElementWithoutId) {
  const Ask ask;
  EXPECT_EQ(request(ask.inputs(), json::Value{{"app", "x"}}).error(), "Invalid structured observation");
  EXPECT_EQ(request(ask.inputs(), screen_of("no")).error(), "Invalid structured observation");
  json::Value nameless = button("b1", "OK");
  nameless.erase("id");
  EXPECT_EQ(request(ask.inputs(), screen_of({nameless})).error(), "Element has no id");
  nameless["enabled"] = false;  // not offered: its id is not needed
  EXPECT_TRUE(request(ask.inputs(), screen_of({nameless})));
}

TEST(UvoRequest, NothingOfferedAsksOnlyForWaitDoneOrBlocked) {
  const Ask ask;
  const auto r = built(ask, screen_of({button("b1", "Go", {{"enabled", false}}),
                                       entry("e1", "Password", {{"password", true}})}));
  EXPECT_TRUE(r.targets.empty());
  const json::Value& questions = r.body["questions"];
  EXPECT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions["operation"]["criteria"],
            (json::Value{{"WAIT", "Wait briefly for a useful UI transition"},
                         {"DONE", "All requirements of the goal are visibly satisfied"},
                         {"BLOCKED", "No supported operation can make progress; ask the planner for help"}}));
  EXPECT_EQ(questions["operation"]["instructions"],
            (json::Value{{"goal", ask.goal}, {"finish", ask.finish}, {"rules", kStepRules}}));
  EXPECT_EQ(r.body["state"]["screen"].size(), 2u);  // listed, offered nothing
}

TEST(UvoRequest, WithoutTextValuesBareIdsAndNoSelect) {
  Ask ask;
  json::Value pop{{"id", "p1"},
                  {"role", "PopUpButton"},
                  {"label", "Country"},
                  {"enabled", true},
                  {"actions", {"CLICK", "SELECT"}}};
  const auto r = built(ask, screen_of({entry("e1", "Name"), pop}));
  EXPECT_EQ(r.targets, (TargetLists{{"CLICK", {"e1", "p1"}}, {"TYPE_TEXT", {"e1"}}}));
  const json::Value& q = r.body["questions"];
  EXPECT_TRUE(q.contains("type_text_target"));
  EXPECT_FALSE(q.contains("select_target"));
  EXPECT_TRUE(q.contains("consequential"));
  EXPECT_TRUE(q.contains("authorized"));
  EXPECT_EQ(q["type_text_target"]["criteria"]["e1"], (json::Value{{"label", "Name"}, {"role", "Entry"}}));
  EXPECT_EQ(q["type_text_target"]["instructions"]["operation"], "TYPE_TEXT");
  EXPECT_EQ(q["type_text_target"]["instructions"]["rules"],
            std::string(kTargetRules) + " " + std::string(kStepRules));
  EXPECT_FALSE(q["consequential"]["instructions"].contains("finish"));
  EXPECT_EQ(q["authorized"]["type"], "noul");
}

TEST(UvoRequest, TheBestRankedFieldsPairedWithEveryValue) {
  Ask ask;
  ask.goal = "Set Name to Ann";
  ask.values = {"Ann", "Bob"};
  // e1 is named (rank 2), e2 focused (rank 1), e3 a search field nobody names.
  const auto r = built(ask, screen_of({entry("e1", "Name"), entry("e2", "Street", {{"focused", true}}),
                                       entry("e3", "Search products", {{"focused", true}})}));
  EXPECT_EQ(r.targets.at("TYPE_TEXT"), (std::vector<std::string>{"e1:1", "e1:2"}));
  const json::Value& c = r.body["questions"]["type_text_target"]["criteria"];
  EXPECT_EQ(c["e1:1"]["replacement"], "Ann");
  EXPECT_EQ(c["e1:2"]["replacement"], "Bob");

  // Without the named field the focused one is best; the search field never ranks.
  const auto r2 = built(ask, screen_of({entry("e2", "Street", {{"focused", true}}),
                                        entry("e3", "Search products", {{"focused", true}})}));
  EXPECT_EQ(r2.targets.at("TYPE_TEXT"), (std::vector<std::string>{"e2:1", "e2:2"}));
}

TEST(UvoRequest, AFieldHoldingAValueIsNotOfferedItButStaysClickable) {
  Ask ask;
  ask.goal = "Set Name to Ann";
  ask.values = {" ann "};
  const auto r = built(ask, screen_of({entry("e1", "Name", {{"value", "ANN"}})}));
  EXPECT_EQ(r.targets, (TargetLists{{"CLICK", {"e1"}}}));
}

TEST(UvoRequest, DisabledPasswordForbiddenAndChromeElements) {
  Ask ask;
  ask.goal = "Open the Bookmarks menu";
  ask.values = {"x"};
  ask.forbidden = {"delete"};
  const auto r = built(ask, screen_of({
                                button("b1", "Go", {{"enabled", false}}),
                                entry("e1", "PIN", {{"password", true}}),
                                button("b2", "Delete all"),
                                button("c1", "Bookmarks", {{"chrome", true}}),
                                button("c2", "Reload", {{"chrome", true}}),
                                entry("c3", "Bookmarks", {{"chrome", true}}),
                            }));
  EXPECT_EQ(r.targets, (TargetLists{{"CLICK", {"c1", "c3"}}}));
  EXPECT_EQ(r.body["state"]["screen"].size(), 6u);
}

TEST(UvoRequest, TheLastEightRecentActionsAndCopiedState) {
  Ask ask;
  for (int i = 0; i < 11; ++i)
    ask.recent.push_back({{"operation", "WAIT"}, {"n", i}, {"extra", {{"kept", true}}}});
  const auto r = built(ask, json::Value{{"elements", json::Value::array()}, {"window", {{"title", "T"}}}});
  const json::Value& recent = r.body["state"]["recent_actions"];
  ASSERT_EQ(recent.size(), 8u);
  EXPECT_EQ(recent.front()["n"], 3);
  EXPECT_EQ(recent.back(), ask.recent.back());
  EXPECT_TRUE(r.body["state"]["app"].is_null());
  EXPECT_EQ(r.body["state"]["window"], (json::Value{{"title", "T"}}));
  EXPECT_EQ(r.body["model"], "uvo");
}

TEST(UvoRequest, ACompletedFieldRanksZero) {
  const json::Value field = entry("e1", "Name", {{"focused", true}});
  const std::vector<json::Value> none;
  EXPECT_EQ(value_rank(field, "Set Name", none), 2);
  EXPECT_EQ(value_rank(field, "Fill the form", none), 1);
  const std::vector<json::Value> done{
      {{"operation", "TYPE_TEXT"}, {"ok", true}, {"role", "Entry"}, {"label", "Name"}}};
  EXPECT_EQ(value_rank(field, "Set Name", done), 0);
  EXPECT_EQ(value_rank(field, "Fill the form", done), 0);
  const std::vector<json::Value> failed{
      {{"operation", "TYPE_TEXT"}, {"ok", false}, {"role", "Entry"}, {"label", "Name"}}};
  EXPECT_EQ(value_rank(field, "Set Name", failed), 2);
  EXPECT_EQ(value_rank(json::Value{{"role", "ComboBox"}, {"label", "Size"}}, "Fill the form", none),
            std::nullopt);
  EXPECT_EQ(value_rank(json::Value{{"role", "Entry"}, {"label", "Size"}}, "Fill the form", none), 0);
}

TEST(UvoLine, ElementLines) {
  const std::string dot = "\u00b7";
  struct Case {
    json::Value element;
    std::string line;
  };
  const std::vector<Case> cases{
      {button("b3", "Save", {{"focused", true}}), "[b3] Button Save {focused}"},
      {entry("e1", "Name", {{"value", "Ada"}, {"context", "Contact details"}}),
       "[e1] Entry Name = Ada " + dot + " context: Contact details"},
      {{{"role", "Text"}}, ""},
      {{{"role", "Text"}, {"label", "Hello  world"}}, "Hello world"},
      {{{"role", "Text"}, {"value", "42"}}, "42"},
      {{{"label", "Total"}, {"value", "42"}}, " Total = 42"},
      {{{"role", "Heading"}, {"label", "Cart"}, {"value", "x"}}, "Heading Cart"},
      {{{"id", "s1"},
        {"role", "Switch"},
        {"label", "Wi-Fi"},
        {"value", "on"},
        {"enabled", true},
        {"actions", {"CLICK"}}},
       "[s1] Switch Wi-Fi {checked}"},
      {{{"id", "c1"},
        {"role", "checkbox"},
        {"label", "Terms"},
        {"value", "0"},
        {"enabled", false},
        {"actions", {"CLICK"}}},
       "[c1] checkbox Terms {not checked, disabled}"},
      {{{"id", "m1"},
        {"role", "ComboBox"},
        {"label", "Size"},
        {"expanded", false},
        {"actions", {"CLICK"}},
        {"position", "2 of 5"}},
       "[m1] ComboBox Size " + dot + " 2 of 5 {closed}"},
      {{{"role", "Panel"}, {"label", "A"}, {"expanded", false}, {"position", "1 of 2"}}, "Panel A"},
      {{{"id", "x"},
        {"role", "Link"},
        {"label", "Same"},
        {"value", "Same"},
        {"context", "Same"},
        {"actions", {"CLICK"}},
        {"selected", true},
        {"chrome", true},
        {"expanded", true}},
       "[x] Link Same {open, selected, browser}"},
      {{{"id", 7}, {"role", "Button"}, {"actions", {"CLICK"}}}, "[] Button"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.element), c.line) << c.element.dump();
}

TEST(UvoShortened, CollapsesWhiteSpaceAndCutsWithAnEllipsis) {
  const std::string long_label(201, 'a');
  EXPECT_EQ(shortened(json::Value{{"label", long_label}}, "label", 200), std::string(200, 'a') + "\u2026");
  EXPECT_EQ(shortened(json::Value{{"label", std::string(200, 'a')}}, "label", 200), std::string(200, 'a'));
  EXPECT_EQ(shortened(json::Value{{"label", "  a \n\t b  "}}, "label", 10), "a b");
  EXPECT_EQ(shortened(json::Value{{"label", "ab cd"}}, "label", 2), "ab\u2026");
  EXPECT_EQ(shortened(json::Value{{"label", "ab cd"}}, "label", 3), "ab \u2026");
  EXPECT_EQ(shortened(json::Value{{"label", "äöü"}}, "label", 2), "äö\u2026");
  EXPECT_EQ(shortened(json::Value{{"label", 5}}, "label", 2), "");
  EXPECT_EQ(shortened(json::Value("x"), "label", 2), "");
  // In a target the 201-character label is cut the same way.
  const auto r = built(Ask{}, screen_of({button("b1", long_label)}));
  EXPECT_EQ(r.body["questions"]["click_target"]["criteria"]["b1"]["label"], std::string(200, 'a') + "\u2026");
}

TEST(UvoRequest, TheSameInputsGiveTheSameBytes) {
  Ask ask;
  ask.values = {"v"};
  const json::Value o = screen_of({entry("e1", "Name", {{"focused", true}}), button("b1", "Save")});
  EXPECT_EQ(json::write(built(ask, o).body), json::write(built(ask, o).body));
}

// ---- Golden requests of fixture observations ----------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

struct Golden {
  std::string name;
  Ask ask;
  TargetLists targets;
};

TEST(UvoRequest, GoldenBytesOfFixtureObservations) {
  Golden sign_in{.name = "sign_in",
                 .ask = {},
                 .targets = {{"CLICK", {"e3", "e5", "e6", "e7"}}, {"TYPE_TEXT", {"e3:1"}}}};
  sign_in.ask.goal = "Sign in as ada@example.com";
  sign_in.ask.finish = "the text \"Inbox\" is shown";
  sign_in.ask.values = {"ada@example.com"};

  Golden shop{.name = "shop",
              .ask = {},
              .targets = {{"CLICK", {"e1", "e2", "e5", "e7"}},
                          {"SCROLL", {"e4"}},
                          {"SCROLL_UP", {"e4"}},
                          {"SELECT", {"e2:1"}}}};
  shop.ask.goal = "Set the quantity of the blue mug to 2";
  shop.ask.finish = "a Quantity pop-up button holding \"2\" is shown";
  shop.ask.values = {"2"};
  shop.ask.forbidden = {"remove"};
  shop.ask.recent = {{{"operation", "CLICK"}, {"ok", true}, {"role", "ListItem"}, {"label", "Blue mug"}},
                     {{"operation", "WAIT"}, {"ok", true}}};

  Golden settings{
      .name = "settings",
      .ask = {},
      .targets = {{"CLICK", {"e1", "e2", "e3", "e4", "e5", "e6"}}, {"TYPE_TEXT", {"e3:1", "e3:2"}}}};
  settings.ask.goal = "Rename the device to studio";
  settings.ask.finish = "an entry labelled \"Device name\" holding \"studio\" is shown";
  settings.ask.values = {"studio", " Studio 2 "};
  settings.ask.recent = {
      {{"operation", "CLICK"}, {"ok", false}, {"role", "Button"}, {"label", "About"}, {"error", "x"}}};

  for (const Golden& g : {sign_in, shop, settings}) {
    const std::string dir = QUILLORY_UVO_TESTDATA;
    auto observation = json::parse(read_file(dir + "/" + g.name + ".json"));
    ASSERT_TRUE(observation) << g.name;
    const auto r = built(g.ask, *observation);
    EXPECT_EQ(r.targets, g.targets) << g.name;
    const std::string bytes = json::write(r.body);
    const std::string golden_path = dir + "/" + g.name + ".request";
    if (quillory_base::sys::env("QUILLORY_REGENERATE_GOLDEN"))
      std::ofstream(golden_path, std::ios::binary) << bytes;
    EXPECT_EQ(bytes, read_file(golden_path)) << g.name;
  }
}

// ---- Parts of a screen ---------------------------------------------------

json::Value clickables(std::size_t n, std::string_view action = "CLICK") {
  json::Value list = json::Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    list.push_back({{"id", "e" + std::to_string(i + 1)},
                    {"role", "Button"},
                    {"label", "B" + std::to_string(i)},
                    {"enabled", true},
                    {"actions", {action}}});
  }
  return list;
}

std::span<const json::Value> span_of(const json::Value& array) {
  const auto& a = array.get_ref<const json::Value::array_t&>();
  return {a.data(), a.size()};
}

Builder builder_for(const Ask& ask) {
  return
      [&ask](std::span<const json::Value> slice) { return request(ask.inputs(), nullptr, nullptr, slice); };
}

std::size_t bytes_of(const Ask& ask, std::span<const json::Value> slice) {
  return json::write(builder_for(ask)(slice)->body).size();
}

TEST(UvoParts, AScreenThatFitsIsOnePart) {
  const Ask ask;
  const json::Value none = json::Value::array();
  EXPECT_EQ(parts(span_of(none), 51000, builder_for(ask)), (std::vector<Part>{{0, 0}}));
  const json::Value list = clickables(20);
  EXPECT_EQ(parts(span_of(list), 51000, builder_for(ask)), (std::vector<Part>{{0, 20}}));
  // Also when nothing is offered.
  json::Value off = clickables(3);
  for (auto& e : off) e["enabled"] = false;
  EXPECT_EQ(parts(span_of(off), 51000, builder_for(ask)), (std::vector<Part>{{0, 3}}));
}

TEST(UvoParts, BelowTheBaseLengthEveryPartHoldsOneElement) {
  const Ask ask;
  const json::Value list = clickables(4);
  EXPECT_EQ(parts(span_of(list), 10, builder_for(ask)), (std::vector<Part>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
}

TEST(UvoParts, AnOversizeElementIsKeptAlone) {
  const Ask ask;
  json::Value list = clickables(3);
  list[1]["label"] = std::string(3000, 'x');
  const std::size_t budget = bytes_of(ask, span_of(list).subspan(0, 1)) + 200;
  ASSERT_GT(bytes_of(ask, span_of(list).subspan(1, 1)), budget);
  EXPECT_EQ(parts(span_of(list), budget, builder_for(ask)), (std::vector<Part>{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(UvoParts, ThreeHundredClicksCloseAPartAt235) {
  const Ask ask;
  const json::Value list = clickables(300);
  const auto got = parts(span_of(list), 1 << 20, builder_for(ask));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<Part>{{0, 235}, {235, 300}}));
}

TEST(UvoParts, PartsThatOfferNothingAreDroppedUnlessNoneOffers) {
  const Ask ask;
  json::Value list = clickables(4);
  list[0]["enabled"] = false;
  list[1]["enabled"] = false;
  // The offering half alone just fits; the whole screen does not.
  const std::size_t budget = bytes_of(ask, span_of(list).subspan(2, 2));
  ASSERT_LT(budget, bytes_of(ask, span_of(list)));
  const auto got = parts(span_of(list), budget, builder_for(ask));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<Part>{{2, 4}}));
  // Nothing offered anywhere: the first part alone.
  for (auto& e : list) e["enabled"] = false;
  EXPECT_EQ(parts(span_of(list), 10, builder_for(ask)), (std::vector<Part>{{0, 1}}));
}

TEST(UvoParts, TheCheckPassHalvesAPartThatDoesNotFit) {
  // The greedy estimate counts each element's own size; long target texts
  // that it does not see make the measured part too large.
  const Ask ask;
  const json::Value list = clickables(8);
  const std::size_t one = bytes_of(ask, span_of(list).subspan(0, 1));
  const std::size_t base = bytes_of(ask, span_of(list).subspan(0, 0));
  const std::size_t budget = base + 2 * (one - base);
  const auto got = parts(span_of(list), budget, builder_for(ask));
  ASSERT_TRUE(got) << got.error();
  std::size_t next = 0;
  for (const Part& p : *got) {
    EXPECT_EQ(p.lo, next);
    EXPECT_GT(p.hi, p.lo);
    EXPECT_LE(bytes_of(ask, span_of(list).subspan(p.lo, p.hi - p.lo)), budget);
    next = p.hi;
  }
  EXPECT_EQ(next, 8u);
}

TEST(UvoParts, ABuilderErrorEndsTheSplit) {
  const Builder failing = [](std::span<const json::Value>) -> std::expected<Request, std::string> {
    return std::unexpected(std::string("Element has no id"));
  };
  const json::Value list = clickables(3);
  EXPECT_EQ(parts(span_of(list), 10, failing).error(), "Element has no id");
}

// ---- Decisions -----------------------------------------------------------

json::Value answer(std::string chosen, double confidence, json::Value probabilities) {
  return {
      {"choice", std::move(chosen)}, {"confidence", confidence}, {"probabilities", std::move(probabilities)}};
}

TEST(UvoChoice, AnswersThatFitTheirQuestionExactly) {
  const std::vector<std::string> options{"A", "B"};
  struct Case {
    json::Value answer;
    bool ok;
  };
  const std::vector<Case> cases{
      {answer("A", 0.9, {{"A", 0.6}, {"B", 0.415}}), true},
      {answer("A", 0.9, {{"A", 0.6}, {"B", 0.385}}), true},
      {answer("A", 0.9, {{"A", 0.6}, {"B", 0.43}}), false},
      {answer("A", 0.9, {{"A", 0.6}, {"B", 0.37}}), false},
      {answer("A", 0.9, {{"A", 0.51}, {"B", 0.51}}), false},
      {answer("A", 1, {{"A", 1}, {"B", 0}}), true},
      {answer("A", 0.5, {{"A", 0.5}, {"B", 0.5}}), true},             // a tie
      {answer("A", 0.5, {{"A", 0.499998}, {"B", 0.500002}}), false},  // below by more than 1e-6
      {answer("A", 0.5, {{"A", 0.5}}), false},                        // a missing option
      {answer("A", 0.5, {{"A", 0.5}, {"B", 0.5}, {"C", 0}}), false},  // an extra one
      {answer("A", 0.5, {{"A", 0.5}, {"C", 0.5}}), false},
      {answer("C", 0.5, {{"A", 0.5}, {"B", 0.5}}), false},
      {answer("A", 1.2, {{"A", 1}, {"B", 0}}), false},
      {answer("A", -0.1, {{"A", 1}, {"B", 0}}), false},
      {{{"choice", "A"}, {"confidence", "0.9"}, {"probabilities", {{"A", 1}, {"B", 0}}}}, false},
      {{{"choice", 1}, {"confidence", 0.9}, {"probabilities", {{"A", 1}, {"B", 0}}}}, false},
      {answer("A", 0.9, {{"A", 1.5}, {"B", -0.5}}), false},
      {answer("A", 0.9, {{"A", "1"}, {"B", 0}}), false},
      {{{"choice", "A"}, {"confidence", 0.9}, {"probabilities", json::Value::array({1, 0})}}, false},
      {json::Value("A"), false},
  };
  for (const auto& c : cases) {
    const auto got = choice(c.answer, options);
    EXPECT_EQ(got.has_value(), c.ok) << c.answer.dump();
    if (!got) {
      EXPECT_EQ(got.error(), "Invalid or uncertain inference choice; no new input was sent");
    }
  }
  EXPECT_FALSE(choice(answer("A", 1, {}), {}));
  // Two elements with one id offer it twice: it is one option, and an answer with a key that
  // was never offered does not fit in its place.
  const std::vector<std::string> twice{"A", "B", "B"};
  EXPECT_FALSE(choice(answer("A", 0.6, {{"A", 0.6}, {"B", 0.2}, {"C", 0.2}}), twice));
  EXPECT_TRUE(choice(answer("A", 0.6, {{"A", 0.6}, {"B", 0.4}}), twice));
  const auto ok = choice(answer("B", 0.75, {{"A", 0.25}, {"B", 0.75}}), options);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->option, "B");
  EXPECT_EQ(ok->confidence, 0.75);
}

TEST(UvoConsequential, OnlyClicksByProbabilityOrByTheFirstWords) {
  struct Case {
    const char* operation;
    const char* role;
    const char* label;
    double p;
    bool want;
  };
  const std::vector<Case> cases{
      {"CLICK", "Button", "Submit order", 0, true},
      {"CLICK", "Link", "Submission guide", 0, false},
      {"CLICK", "Button", "Pay now", 0, true},
      {"CLICK", "button", "Delete account", 0, true},
      {"CLICK", "Button", "Payment details", 0, false},
      {"CLICK", "MenuItem", "Finalizar compra!", 0, true},
      {"CLICK", "Text", "Submit", 0, false},
      {"CLICK", "Entry", "Submit", 0.5, true},
      {"CLICK", "Entry", "x", 0.49, false},
      {"TYPE_TEXT", "Button", "Submit", 1, false},
      {"SCROLL", "Button", "Send", 0.9, false},
  };
  for (const auto& c : cases) EXPECT_EQ(consequential(c.operation, c.role, c.label, c.p), c.want) << c.label;
}

// A request and an answer for one part with CLICK on b1/b2 and TYPE_TEXT on e1.
struct Part1 {
  Request request;
  json::Value response;
};

Part1 part_with(json::Value answers) {
  Ask ask;
  ask.values = {"x", "y", "z"};
  ask.goal = "Set Name";
  const auto r = built(ask, screen_of({button("b1", "Save"), button("b2", "Save changes"),
                                       button("b3", "Cancel"), button("b4", "Help"), entry("e7", "Name")}));
  return {r, {{"answers", std::move(answers)}}};
}

const json::Value kOperationProbabilities{
    {"WAIT", 0.05}, {"DONE", 0.05}, {"BLOCKED", 0}, {"CLICK", 0.8}, {"TYPE_TEXT", 0.1}};

TEST(UvoPick, ReadsTheOperationTargetAndAgreement) {
  auto p = part_with(
      {{"operation", answer("CLICK", 0.9, kOperationProbabilities)},
       {"click_target", answer("b1", 0.3, {{"b1", 0.3}, {"b2", 0.3}, {"b3", 0.2}, {"b4", 0.2}, {"e7", 0}})},
       {"consequential", {{"noul", 1.5}}},
       {"authorized", {{"noul", 0.25}}}});
  auto got = pick(p.response, p.request.body, p.request.targets);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Pick{.target_confidence = 0.3,
                        .operation = "CLICK",
                        .target = "b1",
                        .confidence = 0.9,
                        .consequential = 0,
                        .authorized = 0.25,
                        .agreement = true}));
}

TEST(UvoPick, LabelsThatDoNotContainEachOtherDoNotAgree) {
  auto p = part_with(
      {{"operation", answer("CLICK", 0.9, kOperationProbabilities)},
       {"click_target", answer("b1", 0.3, {{"b1", 0.3}, {"b3", 0.3}, {"b2", 0}, {"b4", 0.2}, {"e7", 0.2}})}});
  const auto got = pick(p.response, p.request.body, p.request.targets);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->agreement);
  EXPECT_EQ(got->consequential, 0);  // missing
}

TEST(UvoPick, WithoutATargetQuestionAndWithBadAnswers) {
  auto wait = part_with(
      {{"operation",
        answer("WAIT", 0.4,
               {{"WAIT", 0.4}, {"DONE", 0.3}, {"BLOCKED", 0.1}, {"CLICK", 0.1}, {"TYPE_TEXT", 0.1}})}});
  const auto got = pick(wait.response, wait.request.body, wait.request.targets);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->target_confidence);
  EXPECT_EQ(got->target, "");
  EXPECT_FALSE(got->agreement);

  auto no_target = part_with({{"operation", answer("CLICK", 0.9, kOperationProbabilities)}});
  EXPECT_EQ(pick(no_target.response, no_target.request.body, no_target.request.targets).error(),
            "Invalid or uncertain inference choice; no new input was sent");
  auto unoffered = part_with({{"operation", answer("SELECT", 0.9, kOperationProbabilities)}});
  EXPECT_FALSE(pick(unoffered.response, unoffered.request.body, unoffered.request.targets));
  EXPECT_EQ(pick(wait.response, json::Value::object(), wait.request.targets).error(),
            "Invalid inference request");
}

PartPick part_pick(std::size_t start, std::string op, double confidence, std::string target = "",
                   std::optional<double> target_confidence = std::nullopt, bool agreement = false) {
  return {start, Pick{.target_confidence = target_confidence,
                      .operation = std::move(op),
                      .target = std::move(target),
                      .confidence = confidence,
                      .consequential = 0,
                      .authorized = 0,
                      .agreement = agreement}};
}

const json::Value kScreen =
    screen_of({button("b1", "Save"), button("b9", "Submit order"), entry("e7", "Name"),
               json::Value{{"id", "l1"}, {"role", "List"}, {"enabled", true}, {"actions", {"SCROLL"}}}});

std::string accepted(std::vector<PartPick> picks, const Rules& rules = {}) {
  const auto got = accept(picks, kScreen, rules, 7);
  if (!got) return got.error();
  return got->operation + " " + got->target + (got->text ? " =" + *got->text : "");
}

TEST(UvoAccept, ThresholdsFloorsAndTheConsequenceRule) {
  const std::string pre = "Uvo was uncertain: it chose ";
  struct Case {
    PartPick pick;
    std::string want;
  };
  PartPick grave_authorized = part_pick(0, "CLICK", 0.8, "b9", 0.8);
  grave_authorized.pick.authorized = 0.9;
  PartPick grave_unauthorized = part_pick(0, "CLICK", 0.8, "b9", 0.8);
  grave_unauthorized.pick.authorized = 0.89;
  PartPick by_probability = part_pick(0, "CLICK", 0.9, "b1", 0.9, true);
  by_probability.pick.consequential = 0.5;
  const std::vector<Case> cases{
      {part_pick(0, "SCROLL", 0.5, "l1", 0.5), "SCROLL l1"},
      {part_pick(0, "SCROLL", 0.49, "l1", 0.9),
       pre + "SCROLL with confidence 0.49, under min_confidence 0.50; no new input was sent"},
      {part_pick(0, "CLICK", 0.4, "b1", 0.4, true), "CLICK b1"},
      {part_pick(0, "CLICK", 0.24, "b1", 0.9, true),
       pre + "CLICK with confidence 0.24, under min_confidence 0.55; no new input was sent"},
      {part_pick(0, "CLICK", 0.4, "b1", 0.9),
       pre + "CLICK with confidence 0.40, under min_confidence 0.55; no new input was sent"},
      {part_pick(0, "CLICK", 0.9, "b1", 0.41),
       pre + "b1 with confidence 0.41, under min_confidence 0.55; no new input was sent"},
      {part_pick(0, "TYPE_TEXT", 0.4, "e7", 0.9, true),
       pre + "TYPE_TEXT with confidence 0.40, under min_confidence 0.55; no new input was sent"},
      {part_pick(0, "CLICK", 0.7, "b9", 0.9, true),
       pre + "CLICK with confidence 0.70, under min_confidence 0.75; no new input was sent"},
      {part_pick(0, "CLICK", 0.8, "b9", 0.7, true),
       pre + "b9 with confidence 0.70, under min_confidence 0.75; no new input was sent"},
      {grave_authorized, "CLICK b9"},
      {grave_unauthorized,
       "Uvo chose a consequential action (b9: send, submit, pay, delete or similar), and the goal does not "
       "clearly ask "
       "for it (authorized 0.89, needs 0.90); no new input was sent. Do this step yourself only if the user "
       "asked for "
       "it"},
      {by_probability,
       "Uvo chose a consequential action (b1: send, submit, pay, delete or similar), and the goal does "
       "not clearly ask for it (authorized 0.00, needs 0.90); no new input was sent. Do this step "
       "yourself only if the user asked for it"},
      {part_pick(0, "WAIT", 0.1), "WAIT "},
      {part_pick(0, "BLOCKED", 0), "BLOCKED "},
      {part_pick(0, "TYPE_TEXT", 0.9, "e7", 0.9), "TYPE_TEXT e7"},  // no text values: the key stays
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted({c.pick}), c.want) << c.pick.pick.operation << " " << c.pick.pick.confidence;
}

TEST(UvoAccept, TheBestPickOfAllParts) {
  // Equal scores: the earlier part wins, whatever the order given.
  EXPECT_EQ(accepted({part_pick(5, "CLICK", 0.9, "b9x", 0.8), part_pick(0, "CLICK", 0.9, "b1", 0.8)}),
            "CLICK b1");
  // A control to act on outweighs a more confident DONE.
  EXPECT_EQ(accepted({part_pick(0, "DONE", 0.99), part_pick(3, "CLICK", 0.3, "b1", 0.9, true)}), "CLICK b1");
  EXPECT_EQ(accepted({part_pick(0, "WAIT", 0.99), part_pick(3, "DONE", 0.2)}), "DONE ");
  EXPECT_EQ(accepted({part_pick(0, "BLOCKED", 0.99), part_pick(3, "WAIT", 0.2)}), "WAIT ");
  // The score multiplies both confidences.
  EXPECT_EQ(accepted({part_pick(0, "CLICK", 0.9, "b1", 0.6), part_pick(3, "SCROLL", 0.7, "l1", 0.8)}),
            "SCROLL l1");
}

TEST(UvoAccept, ValueKeysNameTheSuppliedText) {
  const std::vector<std::string> values{"a", "b", "c"};
  const Rules rules{.min_confidence = 0.55, .text_values = values, .forbidden_labels = {}};
  EXPECT_EQ(accepted({part_pick(0, "TYPE_TEXT", 0.9, "e7:2", 0.9)}, rules), "TYPE_TEXT e7 =b");
  EXPECT_EQ(accepted({part_pick(0, "SELECT", 0.9, "e7", 0.9)}, rules), "Invalid text target");
  EXPECT_EQ(accepted({part_pick(0, "SELECT", 0.9, "e7:x", 0.9)}, rules), "Invalid text choice");
  EXPECT_EQ(accepted({part_pick(0, "CLICK", 0.9, "b1", 0.9)}, rules), "CLICK b1");
  const auto d =
      accept(std::vector<PartPick>{part_pick(0, "TYPE_TEXT", 0.9, "e7:3", 0.8)}, kScreen, rules, 7);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Decision{.target_confidence = 0.8,
                          .operation = "TYPE_TEXT",
                          .target = "e7",
                          .text = "c",
                          .confidence = 0.9,
                          .inference_ms = 7}));
}

TEST(UvoAccept, TheUncertainTextNotesHiddenControlsAndParts) {
  const std::vector<std::string> forbidden{"save", "submit"};
  const Rules rules{.min_confidence = 0.55, .text_values = {}, .forbidden_labels = forbidden};
  const std::string base =
      "Uvo was uncertain: it chose CLICK with confidence 0.41, under min_confidence 0.55; no new "
      "input was sent";
  EXPECT_EQ(accepted({part_pick(0, "CLICK", 0.41, "e7", 0.9)}, rules),
            base + "; forbidden_labels hid 2 controls (a forbidden part matches any part of a label)");
  std::vector<PartPick> three{part_pick(0, "CLICK", 0.41, "e7", 0.9), part_pick(1, "WAIT", 0.9),
                              part_pick(2, "WAIT", 0.9)};
  EXPECT_EQ(accepted(three), base + "; the screen went to Uvo in 3 parts");
  three.push_back(part_pick(3, "DONE", 0.9));
  EXPECT_EQ(accepted(three), base + "; the screen went to Uvo in 4 parts");
}

}  // namespace
}  // namespace quillory::account::uvo
