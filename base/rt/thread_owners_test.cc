// The tree's rule for threads, checked over its production sources: every
// thread has an owner that stops it, an rt::Thread or an rt::ThreadSet held by
// the object whose life it shares, or it is a task of the runtime. A thread
// made with std::thread or std::jthread directly is a finding anywhere but in
// base/rt, which builds the owned ones, unless its line is in kAllowed with
// the reason it cannot have such an owner.
//
// Production sources: the .cc, .c and .h files under the program and library
// folders, without the tests, benchmarks and fuzzers (a name holding "_test",
// "_benchmark" or "_fuzzer") and without the folders of test programs and
// their data ("e2e", "testdata"). Comments are not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/short_names.h"
#include "testing/temp_dir.h"

namespace quillory_base::rt {
namespace {

// A line that may start a thread of its own, and why.
struct Allowed {
  std::string_view path;      // from the source root
  std::string_view fragment;  // a part of the line's code
  std::string_view reason;
};

// Empty today: every thread of the tree has an owner.
constexpr std::array<Allowed, 0> kAllowed{};
// The list stays short: a new entry is a design decision, not a way around the rule.
constexpr std::size_t kMostAllowed = 3;

constexpr std::string_view kRoots[] = {"app", "base", "capture", "core", "desktop_helper", "proto", "render", "service"};
constexpr std::string_view kOwnersHome = "base/rt/";

struct Finding {
  std::string path;  // from the source root
  int line = 0;      // 1-based
  std::string text;  // the line's code
  bool operator==(const Finding&) const = default;
};

// The line without its "//" comment (a "//" inside a string literal cuts it
// short too, which only ever hides code, never invents it).
std::string_view code_of(std::string_view line) {
  const auto at = line.find("//");
  return at == std::string_view::npos ? line : line.substr(0, at);
}

// The lines of `text` that construct a std::thread or std::jthread.
std::vector<Finding> raw_threads(const std::string& path, const std::string& text) {
  static const std::regex kMade(R"(\bstd::j?thread\s*(\w+\s*)?[({])");
  std::vector<Finding> out;
  std::istringstream in(text);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string code(code_of(line));
    if (std::regex_search(code, kMade)) out.push_back({path, number, code});
  }
  return out;
}

bool production_source(const fs::path& relative) {
  const std::string ext = relative.extension().string();
  if (ext != ".cc" && ext != ".h" && ext != ".c") return false;
  const std::string stem = relative.stem().string();
  for (std::string_view test_only : {"_test", "_benchmark", "_fuzzer"})
    if (stem.find(test_only) != std::string::npos) return false;
  for (const auto& part : relative.parent_path())
    if (part == "e2e" || part == "testdata") return false;
  return true;
}

// Every raw thread of the production sources under `root`, in path order.
std::vector<Finding> scan_tree(const fs::path& root) {
  std::vector<Finding> out;
  for (std::string_view top : kRoots) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), root);
      const std::string path = relative.generic_string();
      if (path.starts_with(kOwnersHome) || !production_source(relative)) continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      auto found = raw_threads(path, text.str());
      out.insert(out.end(), found.begin(), found.end());
    }
  }
  std::sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    return a.path != b.path ? a.path < b.path : a.line < b.line;
  });
  return out;
}

bool allowed(const Finding& f, const Allowed& a) { return f.path == a.path && f.text.find(a.fragment) != std::string::npos; }

// The findings no entry allows, and the entries that allow nothing (stale).
struct Verdict {
  std::vector<Finding> unowned;
  std::vector<std::string_view> stale;
};

Verdict judge(const std::vector<Finding>& found, std::span<const Allowed> list) {
  Verdict v;
  for (const Finding& f : found) {
    if (std::none_of(std::begin(list), std::end(list), [&](const Allowed& a) { return allowed(f, a); }))
      v.unowned.push_back(f);
  }
  for (const Allowed& a : list) {
    if (std::none_of(found.begin(), found.end(), [&](const Finding& f) { return allowed(f, a); })) v.stale.push_back(a.path);
  }
  return v;
}

std::string describe(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += f.path + ":" + std::to_string(f.line) + ": " + f.text +
           "\n  a thread needs an owner that stops and joins it (rt::Thread, rt::ThreadSet) or a runtime task\n";
  }
  return out;
}

TEST(ThreadOwners, TheLinesThatMakeAThreadAreFoundAndNoOthers) {
  struct Case {
    std::string line;
    bool found;
  };
  const Case cases[] = {
      {"    std::thread(forward_microphone, std::move(fd), tx, ex).detach();", true},
      {"  std::thread([err = std::move(err)]() mutable {", true},
      {"  reader = std::thread([fd = child.take_stderr(), &err] {", true},
      {"  std::jthread worker([] { run(); });", true},
      {"  std::thread t{fn};", true},
      {"  std::thread thread([machine] {", true},
      {"  //   std::thread([=, fd = child.take_stderr()]() mutable {", false},
      {"  x = 1;  // not std::thread(f).detach() but a comment", false},
      {"  quillory_base::rt::Thread reader(\"reader\", [] {});", false},
      {"  std::thread::id owner_;", false},
      {"  std::this_thread::sleep_for(kTurnWait);", false},
      {"  std::vector<std::thread> ended;", false},
      {"  std::thread thread_;  // joined by stop()", false},
      {"  const unsigned n = std::thread::hardware_concurrency();", false},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_threads("x.cc", c.line).size(), c.found ? 1u : 0u) << c.line;
}

// A small tree: a detached thread planted in a production file is named with
// its line; the same line in a test, in an e2e program and in base/rt is not;
// an allowed line passes and an entry that matches nothing is stale.
TEST(ThreadOwners, APlantedThreadIsNamedAndOnlyIt) {
  quillory_testing::TempDir dir;
  const auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((dir.path() / path).parent_path());
    std::ofstream(dir.path() / path) << text;
  };
  const std::string planted = "void go() {\n  std::thread(run).detach();\n}\n";
  write("app/host/hosting/planted.cc", "// Host side.\n" + planted);
  write("app/host/hosting/planted_test.cc", planted);
  write("app/viewer/play/e2e/side_main.cc", planted);
  write("base/rt/thread.cc", planted);
  write("core/loop.cc", "  std::thread([this] {\n");
  write("ui/web/tool.cc", planted);  // not a folder of the programs
  const auto found = scan_tree(dir.path());
  EXPECT_EQ(found, (std::vector<Finding>{{"app/host/hosting/planted.cc", 3, "  std::thread(run).detach();"},
                                         {"core/loop.cc", 1, "  std::thread([this] {"}}));
  constexpr Allowed list[] = {{"core/loop.cc", "std::thread([this] {", "a loop of the whole process"},
                              {"core/gone.cc", "std::thread(", "what used to be there"}};
  const Verdict v = judge(found, list);
  EXPECT_EQ(v.unowned, (std::vector<Finding>{{"app/host/hosting/planted.cc", 3, "  std::thread(run).detach();"}}));
  EXPECT_EQ(v.stale, (std::vector<std::string_view>{"core/gone.cc"}));
}

TEST(ThreadOwners, EveryThreadOfTheTreeHasAnOwnerOrItsReason) {
  static_assert(kAllowed.size() <= kMostAllowed);
  for (const Allowed& a : kAllowed) EXPECT_FALSE(a.reason.empty()) << a.path;
  const auto found = scan_tree(QUILLORY_SOURCE_DIR);
  const Verdict v = judge(found, kAllowed);
  EXPECT_TRUE(v.unowned.empty()) << describe(v.unowned);
  for (std::string_view stale : v.stale) ADD_FAILURE() << "allowed but no longer there: " << stale;
}

}  // namespace
}  // namespace quillory_base::rt
