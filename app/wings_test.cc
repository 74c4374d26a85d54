// The wings of app/ held to their rules. A wing is a folder directly under
// app/ (host, viewer, shared, shell, agent) and its folders are the ones
// directly under it ("host/hosting", "viewer/play"); everything below a folder
// belongs to that folder. Every production file of app/ is read for its
// includes of other app/ files, and every module of app/'s build files for the
// app/ modules it links, directly or through others. The test fails on an
// include or a link the wings forbid (host into viewer or back, shared into
// host, viewer or agent, host or viewer into agent, agent into host or
// viewer), on a production file outside the folders of a wing, and on any
// cycle between the folders of app/, naming the file and line of each include
// or the module chain of each link in the fault.
//
// Production files are the .h and .cc files outside testdata/, except tests,
// benchmarks, fuzzers and test support (…_test.cc, …_benchmark.cc,
// …_fuzzer.cc, …test_support.h/.cc) and except the .cc files that define a
// main function: a program links folders together and is not part of one of
// them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/short_names.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory {
namespace {

// The wings, and which may not include or link which.
const std::set<std::string> kWings = {"host", "viewer", "shared", "shell", "agent"};
const std::set<std::pair<std::string, std::string>> kForbidden = {
    {"host", "viewer"},  {"viewer", "host"},  {"shared", "host"}, {"shared", "viewer"},
    {"shared", "agent"}, {"host", "agent"},   {"viewer", "agent"}, {"agent", "host"},
    {"agent", "viewer"}};

// One `#include "app/…"` line of a production file.
struct Include {
  std::string file;    // "app/host/hosting/host.cc"
  int line = 0;        // 1-based
  std::string target;  // "app/viewer/play/stop.h"
};

// The folder of app/ that `path` ("app/<wing>/<folder>/…") lies in, as
// "<wing>/<folder>"; "" for a path above the folders.
std::string folder_of(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& part : fs::path(path)) parts.push_back(part.string());
  if (parts.size() < 4 || parts[0] != "app") return "";
  return parts[1] + "/" + parts[2];
}

std::string wing_of(const std::string& folder) { return folder.substr(0, folder.find('/')); }

bool is_production(const fs::path& relative, const std::string& text) {
  static const std::regex kNotProduction(R"((_test|_benchmark|_fuzzer)\.cc$|test_support\.(h|cc)$)");
  const auto ext = relative.extension();
  if (ext != ".h" && ext != ".cc") return false;
  for (const auto& part : relative)
    if (part == "testdata") return false;
  if (std::regex_search(relative.generic_string(), kNotProduction)) return false;
  // A program: a .cc file with a definition of main at the start of a line,
  // not a comment or a header that mentions one.
  static const std::regex kMain(R"((^|\n)\s*int\s+main\s*\([^;]*\)\s*\{)");
  return !(ext == ".cc" && std::regex_search(text, kMain));
}

// One app/ module of a build file and the app/ modules it names as links.
struct Module {
  std::string file;  // "app/shared/logging/CMakeLists.txt"
  std::string folder;
  std::set<std::string> links;
};

// The production files under `root`/app, their app/ includes in path order,
// and the modules the build files declare.
struct Scan {
  std::vector<std::string> files;  // production files, relative to root
  std::vector<Include> includes;
  std::map<std::string, Module> modules;  // by target name
};

// The words of each `name(…)` call of a build file, comments left out.
std::vector<std::vector<std::string>> calls_of(const std::string& text, const std::string& name) {
  std::string code;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) code += line.substr(0, line.find('#')) + "\n";
  std::vector<std::vector<std::string>> out;
  const std::regex kCall("\\b" + name + "\\s*\\(");
  for (std::sregex_iterator it(code.begin(), code.end(), kCall), end; it != end; ++it) {
    std::size_t at = it->position() + it->length();
    int depth = 1;
    std::string body;
    for (; at < code.size() && depth > 0; ++at) {
      if (code[at] == '(') ++depth;
      if (code[at] == ')') --depth;
      if (depth > 0) body += code[at];
    }
    std::istringstream words(body);
    std::vector<std::string> call;
    for (std::string word; words >> word;) call.push_back(word);
    out.push_back(std::move(call));
  }
  return out;
}

void read_build_file(const fs::path& root, const fs::path& path, Scan& out) {
  const auto relative = fs::relative(path, root).generic_string();
  const std::string text = quillory_testing::slurp(path);
  static const std::regex kAppTarget("^quillory_app_\\w+$");
  const auto folder = folder_of(relative);
  for (const auto& call : calls_of(text, "quillory_module")) {
    if (call.empty()) continue;
    Module& m = out.modules[call[0]];
    m.file = relative;
    m.folder = folder;
    bool deps = false;
    for (const auto& word : call) {
      if (word == "DEPS" || word == "SOURCES" || word == "GROUP") deps = word == "DEPS";
      else if (deps && std::regex_match(word, kAppTarget)) m.links.insert(word);
    }
  }
  for (const auto& call : calls_of(text, "target_link_libraries")) {
    if (call.empty() || !std::regex_match(call[0], kAppTarget)) continue;
    for (std::size_t i = 1; i < call.size(); ++i)
      if (std::regex_match(call[i], kAppTarget)) out.modules[call[0]].links.insert(call[i]);
  }
}

Scan scan(const fs::path& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"(app/[^"]+)")re");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "app"))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  Scan out;
  for (const auto& path : files) {
    const auto relative = fs::relative(path, root);
    if (relative.filename() == "CMakeLists.txt") {
      read_build_file(root, path, out);
      continue;
    }
    const std::string text = quillory_testing::slurp(path);
    if (!is_production(relative, text)) continue;
    out.files.push_back(relative.generic_string());
    std::istringstream lines(text);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      std::smatch m;
      if (std::regex_search(line, m, kInclude)) out.includes.push_back({relative.generic_string(), n, m[1].str()});
    }
  }
  // Modules another file only links to (declared nowhere under app/) are not app/'s.
  std::erase_if(out.modules, [](const auto& entry) { return entry.second.file.empty(); });
  return out;
}

std::string where(const Include& i) { return i.file + ":" + std::to_string(i.line) + " includes " + i.target; }

// Files outside a wing's folders, and the includes the wings forbid.
void check_includes(const Scan& tree, std::vector<std::string>& faults) {
  std::set<std::string> reported;
  for (const auto& file : tree.files) {
    const fs::path path(file);
    if (std::distance(path.begin(), path.end()) < 3) continue;  // app/main.cc and the like
    const std::string wing = std::next(path.begin())->string();
    if (!kWings.contains(wing)) {
      if (reported.insert(wing).second) faults.push_back("app/" + wing + ": in no wing");
    } else if (folder_of(file).empty()) {
      faults.push_back(file + ": in no folder of its wing");
    }
  }
  for (const auto& i : tree.includes) {
    const auto from = wing_of(folder_of(i.file));
    const auto to = wing_of(folder_of(i.target));
    if (kForbidden.contains({from, to})) faults.push_back(where(i) + ": " + from + " includes " + to);
  }
}

// The links the wings forbid, through any chain of modules: each module is
// named once per wing it must not reach, with the shortest chain there.
void check_links(const Scan& tree, std::vector<std::string>& faults) {
  for (const auto& [name, module] : tree.modules) {
    const auto from = wing_of(module.folder);
    std::map<std::string, std::string> came_by{{name, ""}};
    std::vector<std::string> frontier{name};
    std::set<std::string> named;
    while (!frontier.empty()) {
      std::vector<std::string> next;
      for (const auto& at : frontier) {
        const auto it = tree.modules.find(at);
        if (it == tree.modules.end()) continue;
        for (const auto& to : it->second.links) {
          if (came_by.contains(to)) continue;
          came_by[to] = at;
          next.push_back(to);
          const auto target = tree.modules.find(to);
          if (target == tree.modules.end()) continue;
          const auto wing = wing_of(target->second.folder);
          if (!kForbidden.contains({from, wing}) || !named.insert(wing).second) continue;
          std::vector<std::string> chain;
          for (std::string step = to; !step.empty(); step = came_by.at(step)) chain.push_back(step);
          std::reverse(chain.begin(), chain.end());
          std::string text = module.file + ": " + chain.front();
          for (std::size_t i = 1; i < chain.size(); ++i) text += " links " + chain[i];
          faults.push_back(text + ": " + from + " links " + wing);
        }
      }
      frontier = std::move(next);
    }
  }
}

// Every cycle between folders: each set of folders that reach each other is
// named once, with the shortest ring through its first folder and the
// include behind each step of the ring.
void check_cycles(const std::vector<Include>& includes, std::vector<std::string>& faults) {
  std::map<std::string, std::map<std::string, const Include*>> edges;  // the first include per folder pair
  for (const auto& i : includes) {
    const auto from = folder_of(i.file);
    const auto to = folder_of(i.target);
    if (from.empty() || to.empty() || from == to) continue;
    edges[from].try_emplace(to, &i);
  }
  const auto reachable = [&](const std::string& from) {
    std::set<std::string> seen;
    std::vector<std::string> todo{from};
    while (!todo.empty()) {
      const auto at = todo.back();
      todo.pop_back();
      for (const auto& [to, via] : edges[at])
        if (seen.insert(to).second) todo.push_back(to);
    }
    return seen;
  };
  std::map<std::string, std::set<std::string>> reach;
  for (const auto& [from, tos] : edges) reach[from] = reachable(from);
  std::set<std::string> named;
  for (const auto& [start, from_start] : reach) {
    if (named.contains(start) || !from_start.contains(start)) continue;
    std::set<std::string> ring_set;  // the folders that reach `start` and are reached from it
    for (const auto& f : from_start)
      if (reach.contains(f) && reach.at(f).contains(start)) ring_set.insert(f);
    named.insert(ring_set.begin(), ring_set.end());
    // The shortest way back to `start`, breadth first inside the set.
    std::map<std::string, const Include*> came_by;
    std::vector<std::string> frontier{start};
    while (!came_by.contains(start) && !frontier.empty()) {
      std::vector<std::string> next;
      for (const auto& at : frontier)
        for (const auto& [to, via] : edges[at])
          if (ring_set.contains(to) && !came_by.contains(to)) {
            came_by[to] = via;
            next.push_back(to);
          }
      frontier = std::move(next);
    }
    std::vector<const Include*> ring;
    for (std::string at = start; ring.empty() || at != start;) {
      const Include* step = came_by.at(at);
      ring.push_back(step);
      at = folder_of(step->file);
    }
    std::reverse(ring.begin(), ring.end());
    std::string text = "cycle between";
    for (const auto& f : ring_set) text += " app/" + f;
    text += ":";
    for (const auto* step : ring) text += " " + where(*step) + ";";
    faults.push_back(text);
  }
}

std::vector<std::string> faults_of(const fs::path& root) {
  std::vector<std::string> faults;
  const auto tree = scan(root);
  check_includes(tree, faults);
  check_links(tree, faults);
  check_cycles(tree.includes, faults);
  return faults;
}

std::string listed(const std::vector<std::string>& faults) {
  std::string out;
  for (const auto& f : faults) out += "\n  " + f;
  return out;
}

TEST(AppWings, ProductionIncludesAndLinksKeepTheRules) {
  const auto faults = faults_of(QUILLORY_SOURCE_DIR);
  EXPECT_TRUE(faults.empty()) << listed(faults);
}

// A small tree of its own: one fault planted per case.
class PlantedTree : public ::testing::Test {
 protected:
  void write(const std::string& path, const std::string& text) {
    const auto file = dir_.path() / path;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::vector<std::string> faults() { return faults_of(dir_.path()); }

  void SetUp() override { plant_clean_tree(); }
  void plant_clean_tree() {
    fs::remove_all(dir_.path() / "app");
    write("app/host/serve/serve.h", "#pragma once\n#include \"app/shared/state/state.h\"\n");
    write("app/viewer/play/view.h", "#pragma once\n#include \"app/shared/state/state.h\"\n");
    write("app/shared/state/state.h", "#pragma once\n");
    write("app/shared/account/account.h", "#pragma once\n#include \"app/shared/state/state.h\"\n");
    write("app/agent/tools/tools.h", "#pragma once\n#include \"app/shared/account/account.h\"\n");
    write("app/agent/plan/plan.h", "#pragma once\n");
    write("app/shell/lifecycle/run.cc",
          "#include \"app/host/serve/serve.h\"\n#include \"app/viewer/play/view.h\"\n"
          "#include \"app/agent/tools/tools.h\"\n");
    write("app/host/serve/CMakeLists.txt",
          "# the host's serving\nquillory_module(quillory_app_serve\n  SOURCES serve.cc\n"
          "  DEPS quillory_app_state quillory_base_log)\n");
    write("app/viewer/play/CMakeLists.txt",
          "quillory_module(quillory_app_play SOURCES view.cc DEPS quillory_app_state $<$<BOOL:1>:x>)\n"
          "quillory_test(quillory_app_play_test SOURCES view_test.cc DEPS quillory_app_play quillory_app_serve)\n");
    write("app/shared/state/CMakeLists.txt", "quillory_module(quillory_app_state SOURCES state.cc)\n");
    write("app/shared/account/CMakeLists.txt",
          "quillory_module(quillory_app_account SOURCES account.cc DEPS quillory_app_state)\n");
    write("app/shell/lifecycle/CMakeLists.txt",
          "quillory_module(quillory_app_lifecycle SOURCES run.cc\n"
          "  DEPS quillory_app_serve quillory_app_play quillory_app_account)\n");
  }

  quillory_testing::TempDir dir_;
};

TEST_F(PlantedTree, TheCleanTreePasses) { EXPECT_EQ(faults(), std::vector<std::string>{}); }

TEST_F(PlantedTree, EachPlantedFaultIsNamedWithItsLine) {
  struct Case {
    std::string file, text, fault;
  } cases[] = {
      {"app/host/serve/serve.cc", "#include \"app/host/serve/serve.h\"\n\n#include \"app/viewer/play/view.h\"\n",
       "app/host/serve/serve.cc:3 includes app/viewer/play/view.h: host includes viewer"},
      {"app/viewer/play/view.cc", "  #  include \"app/host/serve/serve.h\"  // the host's\n",
       "app/viewer/play/view.cc:1 includes app/host/serve/serve.h: viewer includes host"},
      {"app/shared/account/account.cc",
       "#include \"app/shared/account/account.h\"\n#include \"app/host/serve/serve.h\"\n",
       "app/shared/account/account.cc:2 includes app/host/serve/serve.h: shared includes host"},
      {"app/shared/account/account.cc", "#include \"app/viewer/play/view.h\"\n",
       "app/shared/account/account.cc:1 includes app/viewer/play/view.h: shared includes viewer"},
      {"app/shared/account/account.cc", "#include \"app/agent/plan/plan.h\"\n",
       "app/shared/account/account.cc:1 includes app/agent/plan/plan.h: shared includes agent"},
      {"app/agent/tools/tools.cc", "#include \"app/viewer/play/view.h\"\n",
       "app/agent/tools/tools.cc:1 includes app/viewer/play/view.h: agent includes viewer"},
      {"app/shared/state/save.cc", "#include \"app/shared/account/account.h\"\n",
       "cycle between app/shared/account app/shared/state: app/shared/account/account.h:2 includes "
       "app/shared/state/state.h; app/shared/state/save.cc:1 includes app/shared/account/account.h;"},
      {"app/kiosk/kiosk/kiosk.h", "#include \"app/shared/state/state.h\"\n", "app/kiosk: in no wing"},
      {"app/viewer/loose.h", "#pragma once\n", "app/viewer/loose.h: in no folder of its wing"},
      // A header that mentions a main function is still production code.
      {"app/host/serve/runner.h", "// int main(int, char**) { … } lives elsewhere\n#include \"app/viewer/play/view.h\"\n",
       "app/host/serve/runner.h:2 includes app/viewer/play/view.h: host includes viewer"},
      {"app/host/serve/runner.cc", "/* the program's\nint main() is not here */\n#include \"app/viewer/play/view.h\"\n",
       "app/host/serve/runner.cc:3 includes app/viewer/play/view.h: host includes viewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    plant_clean_tree();
    write(c.file, c.text);
    EXPECT_EQ(faults(), std::vector<std::string>{c.fault});
  }
}

TEST_F(PlantedTree, ALinkIsAFaultThroughAnyChainOfModules) {
  struct Case {
    std::string file, text;
    std::vector<std::string> faults;
  } cases[] = {
      {"app/viewer/play/CMakeLists.txt", "quillory_module(quillory_app_play SOURCES view.cc DEPS quillory_app_serve)\n",
       {"app/viewer/play/CMakeLists.txt: quillory_app_play links quillory_app_serve: viewer links host"}},
      // shared reaches both wings through the shell; a commented-out link is none.
      {"app/shared/state/CMakeLists.txt",
       "quillory_module(quillory_app_state SOURCES state.cc\n  DEPS quillory_base_log # quillory_app_tools\n"
       "  quillory_app_lifecycle)\n",
       {"app/shared/state/CMakeLists.txt: quillory_app_state links quillory_app_lifecycle links quillory_app_play: "
        "shared links viewer",
        "app/shared/state/CMakeLists.txt: quillory_app_state links quillory_app_lifecycle links quillory_app_serve: "
        "shared links host"}},
      {"app/host/serve/CMakeLists.txt",
       "quillory_module(quillory_app_serve SOURCES serve.cc DEPS quillory_app_state)\n"
       "if(X)\n  target_link_libraries(quillory_app_serve PRIVATE quillory_app_play)\nendif()\n",
       {"app/host/serve/CMakeLists.txt: quillory_app_serve links quillory_app_play: host links viewer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    plant_clean_tree();
    write(c.file, c.text);
    auto got = faults();
    // Modules that link the faulty one are named too; the planted file's are these.
    std::erase_if(got, [&](const std::string& f) { return !f.starts_with(c.file); });
    EXPECT_EQ(got, c.faults);
  }
}

TEST_F(PlantedTree, TestsProgramsAndTestSupportMayIncludeAnyWing) {
  write("app/host/serve/serve_test.cc", "#include \"app/viewer/play/view.h\"\n");
  write("app/host/serve/serve_benchmark.cc", "#include \"app/viewer/play/view.h\"\n");
  write("app/host/serve/serve_fuzzer.cc", "#include \"app/viewer/play/view.h\"\n");
  write("app/host/serve/serve_test_support.h", "#include \"app/viewer/play/view.h\"\n");
  write("app/host/serve/testdata/planted.h", "#include \"app/viewer/play/view.h\"\n");
  write("app/host/serve/two_sides.cc", "#include \"app/viewer/play/view.h\"\nint main(int, char**) { return 0; }\n");
  write("app/main.cc", "#include \"app/shell/lifecycle/run.h\"\nint main() {}\n");
  EXPECT_EQ(faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillory
