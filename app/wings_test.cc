// The wings of app/ held to their rules. Every production file of app/ is read
// for its includes of other app/ files; the test fails on an include from the
// host wing into the viewer wing or back, from the shared wing into either,
// on a folder that belongs to no wing (or to two), and on any cycle between
// the folders of app/, naming the file and line of each include in the fault.
// The wings are the list at the top of app/CMakeLists.txt, handed over as a
// file of lines "<wing> <folder> <folder> …".
//
// Production files are the .h and .cc files outside testdata/, except tests,
// benchmarks, fuzzers and test support (…_test.cc, …_benchmark.cc,
// …_fuzzer.cc, …test_support.h/.cc) and except files with a main function:
// a program links folders together and is not part of one of them.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// One `#include "app/…"` line of a production file.
struct Include {
  std::string file;    // "app/host/host.cc"
  int line = 0;        // 1-based
  std::string target;  // "app/play/stop.h"
};

// Folder name to wing name.
using Wings = std::map<std::string, std::string>;

// The folder of app/ that `path` ("app/<folder>/…") lies in; "" for a file
// directly in app/.
std::string folder_of(const std::string& path) {
  const auto first = path.find('/');
  const auto second = path.find('/', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "";
  return path.substr(first + 1, second - first - 1);
}

bool is_production(const fs::path& relative, const std::string& text) {
  static const std::regex kNotProduction(R"((_test|_benchmark|_fuzzer)\.cc$|test_support\.(h|cc)$)");
  const auto ext = relative.extension();
  if (ext != ".h" && ext != ".cc") return false;
  for (const auto& part : relative)
    if (part == "testdata") return false;
  if (std::regex_search(relative.generic_string(), kNotProduction)) return false;
  static const std::regex kMain(R"(\bint\s+main\s*\()");
  return !std::regex_search(text, kMain);
}

// The production files under `root`/app and their app/ includes, in path order.
struct Scan {
  std::set<std::string> folders;  // of the production files
  std::vector<Include> includes;
};

Scan scan(const fs::path& root) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"(app/[^"]+)")re");
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "app"))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  Scan out;
  for (const auto& path : files) {
    const auto relative = fs::relative(path, root);
    const std::string text = quillory_testing::slurp(path);
    if (!is_production(relative, text)) continue;
    if (auto folder = folder_of(relative.generic_string()); !folder.empty()) out.folders.insert(folder);
    std::istringstream lines(text);
    std::string line;
    for (int n = 1; std::getline(lines, line); ++n) {
      std::smatch m;
      if (std::regex_search(line, m, kInclude)) out.includes.push_back({relative.generic_string(), n, m[1].str()});
    }
  }
  return out;
}

// The wing file: a line per wing, its name and then its folders.
std::optional<Wings> read_wings(const fs::path& file, std::vector<std::string>& faults) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Wings wings;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string wing, folder;
    if (!(words >> wing)) continue;
    while (words >> folder) {
      auto [it, fresh] = wings.emplace(folder, wing);
      if (!fresh) faults.push_back("app/" + folder + ": in two wings, " + it->second + " and " + wing);
    }
  }
  return wings;
}

std::string where(const Include& i) { return i.file + ":" + std::to_string(i.line) + " includes " + i.target; }

// Folders without a wing, and the includes the wings forbid.
void check_wings(const Scan& tree, const Wings& wings, std::vector<std::string>& faults) {
  // Which wing may not include which.
  static const std::set<std::pair<std::string, std::string>> kForbidden = {
      {"host", "viewer"}, {"viewer", "host"}, {"shared", "host"}, {"shared", "viewer"}};
  for (const auto& folder : tree.folders)
    if (!wings.contains(folder)) faults.push_back("app/" + folder + ": in no wing");
  for (const auto& i : tree.includes) {
    const auto from = wings.find(folder_of(i.file));
    const auto to = wings.find(folder_of(i.target));
    if (from == wings.end() || to == wings.end()) continue;
    if (kForbidden.contains({from->second, to->second}))
      faults.push_back(where(i) + ": " + from->second + " includes " + to->second);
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

std::vector<std::string> faults_of(const fs::path& root, const fs::path& wing_file) {
  std::vector<std::string> faults;
  const auto wings = read_wings(wing_file, faults);
  if (!wings) return {"cannot read the wing list " + wing_file.string()};
  const auto tree = scan(root);
  check_wings(tree, *wings, faults);
  check_cycles(tree.includes, faults);
  return faults;
}

std::string listed(const std::vector<std::string>& faults) {
  std::string out;
  for (const auto& f : faults) out += "\n  " + f;
  return out;
}

TEST(AppWings, ProductionIncludesKeepTheRules) {
  const auto faults = faults_of(QUILLORY_SOURCE_DIR, QUILLORY_APP_WINGS_FILE);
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
  std::vector<std::string> faults() { return faults_of(dir_.path(), dir_.path() / "wings.txt"); }

  void SetUp() override { plant_clean_tree(); }
  void plant_clean_tree() {
    write("wings.txt", "host host\nviewer play\nshared state account\nshell lifecycle\n");
    write("app/host/serve.h", "#pragma once\n#include \"app/state/state.h\"\n");
    write("app/play/view.h", "#pragma once\n#include \"app/state/state.h\"\n");
    write("app/state/state.h", "#pragma once\n");
    write("app/account/account.h", "#pragma once\n#include \"app/state/state.h\"\n");
    write("app/lifecycle/run.cc", "#include \"app/host/serve.h\"\n#include \"app/play/view.h\"\n");
  }

  quillory_testing::TempDir dir_;
};

TEST_F(PlantedTree, TheCleanTreePasses) { EXPECT_EQ(faults(), std::vector<std::string>{}); }

TEST_F(PlantedTree, EachPlantedFaultIsNamedWithItsLine) {
  struct Case {
    std::string file, text, fault;
  } cases[] = {
      {"app/host/serve.cc", "#include \"app/host/serve.h\"\n\n#include \"app/play/view.h\"\n",
       "app/host/serve.cc:3 includes app/play/view.h: host includes viewer"},
      {"app/play/view.cc", "  #  include \"app/host/serve.h\"  // the host's\n",
       "app/play/view.cc:1 includes app/host/serve.h: viewer includes host"},
      {"app/account/account.cc", "#include \"app/account/account.h\"\n#include \"app/host/serve.h\"\n",
       "app/account/account.cc:2 includes app/host/serve.h: shared includes host"},
      {"app/account/account.cc", "#include \"app/play/view.h\"\n",
       "app/account/account.cc:1 includes app/play/view.h: shared includes viewer"},
      {"app/state/save.cc", "#include \"app/account/account.h\"\n",
       "cycle between app/account app/state: app/account/account.h:2 includes app/state/state.h; "
       "app/state/save.cc:1 includes app/account/account.h;"},
      {"app/kiosk/kiosk.h", "#include \"app/state/state.h\"\n", "app/kiosk: in no wing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    plant_clean_tree();
    write(c.file, c.text);
    EXPECT_EQ(faults(), std::vector<std::string>{c.fault});
    fs::remove(dir_.path() / c.file);
  }
}

TEST_F(PlantedTree, TestsProgramsAndTestSupportMayIncludeAnyWing) {
  write("app/host/serve_test.cc", "#include \"app/play/view.h\"\n");
  write("app/host/serve_benchmark.cc", "#include \"app/play/view.h\"\n");
  write("app/host/serve_fuzzer.cc", "#include \"app/play/view.h\"\n");
  write("app/host/serve_test_support.h", "#include \"app/play/view.h\"\n");
  write("app/host/testdata/planted.h", "#include \"app/play/view.h\"\n");
  write("app/host/two_sides.cc", "#include \"app/play/view.h\"\nint main(int, char**) { return 0; }\n");
  write("app/main.cc", "#include \"app/lifecycle/run.h\"\nint main() {}\n");
  EXPECT_EQ(faults(), std::vector<std::string>{});
}

TEST_F(PlantedTree, AFolderInTwoWingsIsAFault) {
  write("wings.txt", "host host play\nviewer play\nshared state account\nshell lifecycle\n");
  EXPECT_EQ(faults(), std::vector<std::string>{"app/play: in two wings, host and viewer"});
}

}  // namespace
}  // namespace quillory
