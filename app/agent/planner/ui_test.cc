#include "app/agent/planner/ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/short_names.h"
#include "testing/env.h"
#include "testing/temp_dir.h"

namespace quillory::account::ui {
namespace {

std::string read_error(std::string_view text) {
  auto c = json::read<Condition>(text);
  return c ? "ok" : c.error().message;
}

Condition cond(const json::Value& v) {
  auto c = json::from_value<Condition>(v);
  EXPECT_TRUE(c) << v.dump() << ": " << c.error().message;
  return c.value_or(Condition{});
}

std::string verdict(const json::Value& v) {
  auto c = json::from_value<Condition>(v);
  if (!c) return "unread";
  const auto refusal = c->validate();
  return refusal ? *refusal : "ok";
}

TEST(ConditionRead, ObjectAndArrayFormsRefuseUnknownAndRepeatedKeys) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"role":"Button","label":"Save"})", "ok"},
      {R"(["Button","Save"])", "ok"},
      {R"(["Button","Save",null,true,"Report",{"extension":"pdf"},[["Link","Help"]]])", "ok"},
      {R"([null,null,null,false,null,[],[]])", "ok"},
      {R"([null,null,null,false,null,null,[],1])", "invalid length 8, expected fewer elements in array"},
      {R"({"role":"Button","lable":"Save"})",
       "unknown field `lable`, expected one of `role`, `label`, `value`, `contains`, `window_title`, `download`, "
       "`elements`"},
      {R"({"role":"Button","role":"Link"})", "duplicate field `role`"},
      {R"({"download":{"name":"x"}})", "unknown field `name`, expected `name_contains` or `extension`"},
      {R"({"download":["a","pdf","x"]})", "invalid length 3, expected fewer elements in array"},
      {R"({"elements":[{"role":"Link"}]})", "missing field `label`"},
      {R"({"elements":[["Link"]]})", "invalid length 1, expected struct ElementCondition with 3 elements"},
      {R"({"elements":[["Link","Help","x","y"]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"elements":[{"role":"Link","label":"Help","id":"e1"}]})",
       "unknown field `id`, expected one of `role`, `label`, `value`"},
      {R"({"contains":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
  const Condition full = cond(json::Value::parse(R"(["Button","Save",null,true,"Report",{},[["Link","Help"]]])"));
  EXPECT_EQ(full.elements, (std::vector<ElementCondition>{{"Link", "Help", std::nullopt}}));
  EXPECT_EQ(full.download, Download{});
}

TEST(ConditionWrite, LeavesOutWhatIsAbsent) {
  EXPECT_EQ(json::write(cond({{"role", "Button"}, {"label", "Save"}})), R"({"role":"Button","label":"Save"})");
  EXPECT_EQ(json::write(cond({{"download", json::Value::object()}, {"contains", true}})),
            R"({"contains":true,"download":{}})");
  EXPECT_EQ(json::write(cond({{"elements", {{{"role", "Link"}, {"label", "Help"}, {"value", ""}}}}})),
            R"({"elements":[{"role":"Link","label":"Help","value":""}]})");
}

TEST(ConditionValidate, RefusesWithOneText) {
  const std::string refused(kConditionRefusal);
  const std::string long_label(501, 'a');
  const json::Value element{{"role", "Link"}, {"label", "Help"}};
  struct Case {
    json::Value condition;
    bool ok;
  };
  const std::vector<Case> cases{
      {{{"contains", true}}, false},
      {json::Value::object(), false},
      {{{"download", json::Value::object()}}, true},
      {{{"role", "Button"}}, false},
      {{{"label", "Save"}}, false},
      {{{"role", " "}, {"label", "Save"}}, false},
      {{{"role", "Button"}, {"label", "\t"}}, false},
      {{{"role", std::string(100, 'r')}, {"label", std::string(500, 'l')}, {"value", std::string(2000, 'v')}}, true},
      {{{"role", std::string(101, 'r')}, {"label", "Save"}}, false},
      {{{"role", "Button"}, {"label", long_label}}, false},
      {{{"role", "Button"}, {"label", "Save"}, {"value", std::string(2001, 'v')}}, false},
      {{{"role", "Button"}, {"label", "Save"}, {"value", " "}}, true},
      {{{"value", "x"}, {"window_title", "Report"}}, false},
      {{{"window_title", "Report"}}, true},
      {{{"window_title", " "}}, false},
      {{{"window_title", std::string(501, 't')}}, false},
      {{{"download", {{"name_contains", " "}}}}, false},
      {{{"download", {{"name_contains", std::string(201, 'n')}}}}, false},
      {{{"download", {{"extension", ".PDF"}}}}, true},
      {{{"download", {{"extension", "a/b"}}}}, false},
      {{{"download", {{"extension", "a\\b"}}}}, false},
      {{{"download", {{"extension", std::string(17, 'x')}}}}, false},
      {{{"elements", json::Value::array()}}, false},
      {{{"elements", json::Value::array({element})}}, true},
      {{{"elements", json::Value(std::vector<json::Value>(8, element))}}, true},
      {{{"elements", json::Value(std::vector<json::Value>(9, element))}}, false},
      {{{"elements", {{{"role", "Link"}, {"label", " "}}}}}, false},
      {{{"elements", {{{"role", "Link"}, {"label", "a"}, {"value", std::string(2001, 'v')}}}}}, false},
      // Lengths are characters: 500 three-byte characters are a label of 500.
      {{{"role", "Button"}, {"label", [] {
          std::string s;
          for (int i = 0; i < 500; ++i) s += "\u20ac";
          return s;
        }()}},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.condition), c.ok ? "ok" : refused) << c.condition.dump();
}

TEST(ConditionDescribe, NamesEveryPartInOrder) {
  EXPECT_EQ(cond({{"role", "Button"}, {"label", "Save"}}).describe(),
            "The task is complete only when the computer checks all of this: a Button whose label is \"Save\".");
  EXPECT_EQ(cond({{"role", "Field"},
                  {"label", "Say \"hi\""},
                  {"value", "a\\b"},
                  {"contains", true},
                  {"elements", {{{"role", "Link"}, {"label", "Help"}, {"value", "x"}}}},
                  {"window_title", "Report"},
                  {"download", {{"extension", "..pdf"}, {"name_contains", "q3"}}}})
                .describe(),
            "The task is complete only when the computer checks all of this: a Field whose label contains "
            "\"Say \\\"hi\\\"\" and whose value contains \"a\\\\b\"; a Link whose label contains \"Help\" and whose "
            "value contains \"x\"; the window title contains \"Report\"; a new complete .pdf file is in the "
            "Downloads folder (its name contains \"q3\").");
  EXPECT_EQ(cond({{"download", json::Value::object()}}).describe(),
            "The task is complete only when the computer checks all of this: a new complete file is in the "
            "Downloads folder.");
}

json::Value screen(json::Value elements, std::optional<std::string> window = "Quarterly Report") {
  json::Value o{{"app", "Editor"}, {"elements", std::move(elements)}};
  if (window) o["window"] = *window;
  return o;
}

TEST(ConditionShows, RoleLabelValueContextAndPassword) {
  const Condition exact = cond({{"role", "Button"}, {"label", "Save"}});
  const Condition loose = cond({{"role", "Button"}, {"label", "save"}, {"contains", true}});
  struct Case {
    json::Value element;
    std::string role, label;
    std::optional<std::string> value;
    bool exact, loose;
  };
  const std::vector<Case> cases{
      {{{"role", "Button"}, {"label", "Save"}}, "Button", "Save", {}, true, true},
      {{{"role", "button"}, {"label", "Save"}}, "BUTTON", "Save", {}, true, true},
      {{{"role", "Button"}, {"label", "Save "}}, "Button", "Save", {}, false, true},
      {{{"role", "Button"}, {"label", "Save As"}}, "Button", "save", {}, false, true},
      {{{"role", "Button"}, {"label", "Speichern"}}, "Button", "save", {}, false, false},
      {{{"role", "Button"}, {"label", ""}, {"value", "Save"}}, "Button", "Save", {}, true, true},
      {{{"role", "Button"}, {"label", 3}, {"value", "Save"}}, "Button", "Save", {}, true, true},
      {{{"role", "Button"}, {"label", "Disk"}, {"context", "Save"}}, "Button", "Save", {}, true, true},
      {{{"role", "Button"}, {"label", "Save"}, {"password", true}}, "Button", "Save", {}, false, false},
      {{{"role", "Button"}, {"label", "Save"}, {"password", "yes"}}, "Button", "Save", {}, true, true},
      {{{"role", "Link"}, {"label", "Save"}}, "Button", "Save", {}, false, false},
      {{{"label", "Save"}}, "", "Save", {}, true, true},
      {{{"role", 1}, {"label", "Save"}}, "Button", "Save", {}, false, false},
      {{{"role", "Entry"}, {"label", "Name"}, {"value", "Ann"}}, "entry", "Name", "Ann", true, true},
      {{{"role", "Entry"}, {"label", "Name"}, {"value", "Ann"}}, "entry", "Name", "ann", false, true},
      {{{"role", "Entry"}, {"label", "Name"}, {"value", "ANNA"}}, "entry", "name", "ann", false, true},
      {{{"role", "Entry"}, {"label", "Name"}, {"value", "Bob"}}, "entry", "name", "ann", false, false},
      {{{"role", "Entry"}, {"label", "Name"}}, "Entry", "Name", "", true, true},
  };
  for (const auto& c : cases) {
    const json::Value o = screen(json::Value::array({json::Value("not an element"), c.element}));
    EXPECT_EQ(exact.shows(o, c.role, c.label, c.value), c.exact) << c.element.dump();
    EXPECT_EQ(loose.shows(o, c.role, c.label, c.value), c.loose) << c.element.dump();
  }
  EXPECT_FALSE(exact.shows(screen(json::Value::array()), "Button", "Save", {}));
  EXPECT_FALSE(exact.shows(json::Value{{"elements", "x"}}, "Button", "Save", {}));
  EXPECT_FALSE(exact.shows(json::Value::array(), "Button", "Save", {}));
}

TEST(ConditionStates, ShownOtherValueOrNotShown) {
  const Condition c = cond({{"elements",
                             {{{"role", "Entry"}, {"label", "Name"}, {"value", "Ann"}},
                              {{"role", "Entry"}, {"label", "City"}, {"value", "Rome"}},
                              {{"role", "Link"}, {"label", "Help"}}}}});
  const json::Value o = screen({{{"role", "Entry"}, {"label", "Name"}, {"value", "Ann"}},
                                {{"role", "Entry"}, {"label", "City"}, {"value", "Oslo"}}});
  EXPECT_EQ(c.element_states(o), (std::vector<Seen>{true, false, std::nullopt}));
  EXPECT_EQ(c.element_states(json::Value::object()), (std::vector<Seen>{std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ConditionMatches, ElementsSeenDecideOverThisObservation) {
  const Condition c = cond({{"role", "Button"},
                            {"label", "Save"},
                            {"window_title", "report"},
                            {"elements", {{{"role", "Link"}, {"label", "Help"}}}}});
  const json::Value save{{"role", "Button"}, {"label", "Save"}};
  const json::Value help{{"role", "Link"}, {"label", "Help"}};
  const json::Value both = screen({save, help});
  const json::Value only_save = screen({save});
  EXPECT_TRUE(c.matches_with(both, std::nullopt));
  EXPECT_FALSE(c.matches_with(only_save, std::nullopt));
  EXPECT_TRUE(c.matches_with(only_save, true));
  EXPECT_FALSE(c.matches_with(both, false));
  EXPECT_FALSE(c.matches_with(screen({help}), true));
  EXPECT_FALSE(c.matches_with(screen({save, help}, std::nullopt), std::nullopt));
  EXPECT_FALSE(c.matches_with(screen({save, help}, "Drafts"), std::nullopt));
  EXPECT_TRUE(cond({{"window_title", "Report"}}).matches_with(screen({}, "Quarterly report"), std::nullopt));
  EXPECT_FALSE(cond({{"window_title", "Report"}}).matches_with(json::Value{{"window", 3}}, std::nullopt));
}

class Downloads : public ::testing::Test {
 protected:
  Downloads() : home_env_("HOME", home_.path().string()) { fs::create_directory(folder()); }

  fs::path folder() const { return home_.path() / "Downloads"; }

  // A file of `size` bytes whose modification time `touch -d` sets `hours`
  // after now (its change time stays at now).
  void file(const std::string& name, std::size_t size, int hours) {
    std::ofstream(folder() / name) << std::string(size, 'x');
    if (hours != 0) touch(name, hours);
  }
  void touch(const std::string& name, int hours) {
    const std::string cmd = "touch -h -d '" + std::to_string(hours) + " hours' '" + (folder() / name).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Later than every change time of files made now, earlier than those
  // touched an hour or more ahead.
  static WallTime since() { return std::chrono::system_clock::now() + std::chrono::minutes(30); }

  quillory_testing::TempDir home_;
  quillory_testing::ScopedEnv home_env_;
};

TEST_F(Downloads, FolderComesFromHome) {
  EXPECT_EQ(downloads_dir(), folder());
  {
    quillory_testing::ScopedEnv empty("HOME", "");
    EXPECT_EQ(downloads_dir(), std::nullopt);
  }
  quillory_testing::ScopedEnv unset("HOME", std::nullopt);
  EXPECT_EQ(downloads_dir(), std::nullopt);
}

TEST_F(Downloads, OnlyCompleteRegularNonEmptyNewFilesCount) {
  file(".report.pdf", 10, 2);
  file("empty.pdf", 0, 2);
  file("report.pdf.crdownload", 10, 2);
  file("old.pdf", 10, 0);
  fs::create_directory(folder() / "dir.pdf");
  touch("dir.pdf", 2);
  file("target.pdf", 10, 2);
  fs::create_symlink(folder() / "target.pdf", folder() / "link.pdf");
  touch("link.pdf", 2);
  fs::remove(folder() / "target.pdf");
  std::ofstream(home_.path() / "outside.pdf") << "x";
  fs::create_symlink(home_.path() / "outside.pdf", folder() / "outside.pdf");
  touch("outside.pdf", 2);

  const Condition any = cond({{"download", json::Value::object()}});
  EXPECT_EQ(any.downloaded(downloads_dir(), since()), std::nullopt);
  EXPECT_TRUE(any.downloading(downloads_dir(), since()));

  file("Report.PDF", 5, 2);
  EXPECT_EQ(any.downloaded(downloads_dir(), since()), "Report.PDF");
  EXPECT_EQ(cond({{"download", {{"extension", ".pdf"}}}}).downloaded(downloads_dir(), since()), "Report.PDF");
  EXPECT_EQ(cond({{"download", {{"name_contains", "REP"}}}}).downloaded(downloads_dir(), since()), "Report.PDF");
  EXPECT_EQ(cond({{"download", {{"name_contains", "quarter"}}}}).downloaded(downloads_dir(), since()),
            std::nullopt);
  // A file changed before `since` is no new download.
  EXPECT_EQ(any.downloaded(downloads_dir(), since() + std::chrono::hours(3)), std::nullopt);
}

TEST_F(Downloads, ExtensionIsThePartAfterTheLastFullStop) {
  file("report.pdf", 10, 2);
  file("backup.tar.gz", 10, 2);
  file("README", 10, 2);
  const auto found = [&](const char* extension) {
    return cond({{"download", {{"extension", extension}}}}).downloaded(downloads_dir(), since());
  };
  EXPECT_EQ(found(".PDF"), "report.pdf");
  EXPECT_EQ(found("gz"), "backup.tar.gz");
  EXPECT_EQ(found("tar.gz"), std::nullopt);
  EXPECT_EQ(found("md"), std::nullopt);
}

TEST_F(Downloads, PartialFilesAreInProgressNotDone) {
  const Condition pdf = cond({{"download", {{"name_contains", "report"}, {"extension", "pdf"}}}});
  file("report.pdf.crdownload", 10, 2);
  EXPECT_TRUE(pdf.downloading(downloads_dir(), since()));
  EXPECT_EQ(pdf.downloaded(downloads_dir(), since()), std::nullopt);
  EXPECT_FALSE(cond({{"download", {{"name_contains", "other"}}}}).downloading(downloads_dir(), since()));
  EXPECT_FALSE(pdf.downloading(downloads_dir(), since() + std::chrono::hours(3)));
  file("report.pdf", 10, 2);
  EXPECT_EQ(pdf.downloaded(downloads_dir(), since()), "report.pdf");
  for (const char* name : {"a.part", "b.TMP", "c.download"}) {
    fs::remove_all(folder());
    fs::create_directory(folder());
    file(name, 0, 2);
    EXPECT_TRUE(cond({{"download", json::Value::object()}}).downloading(downloads_dir(), since())) << name;
  }
}

TEST_F(Downloads, NoFolderFindsNothingAndNoDownloadPartHoldsVacuously) {
  fs::remove_all(folder());
  const Condition any = cond({{"download", json::Value::object()}});
  EXPECT_EQ(any.downloaded(downloads_dir(), since()), std::nullopt);
  EXPECT_FALSE(any.downloading(downloads_dir(), since()));
  EXPECT_EQ(any.downloaded(std::nullopt, since()), std::nullopt);
  const Condition screen_only = cond({{"window_title", "x"}});
  EXPECT_EQ(screen_only.downloaded(std::nullopt, since()), "");
  EXPECT_FALSE(screen_only.downloading(downloads_dir(), since()));
}

TEST(Changed, LaterOfModificationAndStatusChange) {
  struct stat meta {};
  meta.st_mtim = {100, 5};
  meta.st_ctim = {50, 0};
  EXPECT_EQ(changed(meta), WallTime(std::chrono::seconds(100)) + std::chrono::nanoseconds(5));
  meta.st_mtim = {-3, -1};
  meta.st_ctim = {7, 0};
  EXPECT_EQ(changed(meta), WallTime(std::chrono::seconds(7)));
}

}  // namespace
}  // namespace quillory::account::ui
