// Processor time of the whole app sitting idle (the app's own process, its web
// process and the other WebKit helpers) on each view of its main window, next
// to the same app on its Settings view:
//
//   cpu idle <view>: <cores> of a core over 30 s (<comm> <cores> …)
//   ratio idle_cpu_<view>_vs_settings <v>     the view's figure / Settings' figure
//   cpu idle memory figure: <ms> each, every 3 s: <cores> of a core
//
// The last line is what the main window's memory figure costs by itself:
// the kernel's walk of every page of the tree for its proportional set
// sizes, which the window asks for every three seconds while it is shown.
// It is part of every view's figure above.
//
// A still view should cost what Settings costs, so every ratio is near 1. The
// figures come from utime + stime in /proc/<pid>/stat of every process of the
// tree, with the children each has waited for, read at the start and the end
// of each window. Runs in a private network namespace, as root.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/app_memory/app_memory.h"
#include "app/shell/lifecycle/idle_app_test_support.h"
#include "testing/app_driver.h"
#include "testing/files.h"
#include "testing/netns.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a view's first loads (its chunk, its first answers) and its entrance transitions.
constexpr auto kSettle = 10s;
constexpr auto kWindow = 30s;
// How often the main window asks for the app's memory figure.
constexpr auto kMemoryEvery = 3s;
constexpr int kMemoryReadings = 20;

std::string comm_of(pid_t pid) {
  std::string comm = quillory_testing::slurp("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// Ticks of `pid` and every process below it, by pid.
std::map<pid_t, long long> tree_ticks(pid_t pid) {
  std::map<pid_t, long long> out;
  for (pid_t p : quillory_testing::process_tree(pid))
    if (auto t = quillory_testing::cpu_ticks(p)) out[p] = *t;
  return out;
}

struct Cpu {
  double cores = 0;
  std::string parts;
};

// The tree's processor use over one window, in cores. A process that starts
// inside the window counts from zero; one that ends in it counts in its
// parent once the parent has waited for it, and is left out until then.
Cpu measure(pid_t pid) {
  const auto before = tree_ticks(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const auto after = tree_ticks(pid);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  Cpu cpu;
  for (const auto& [p, ticks] : after) {
    const auto was = before.find(p);
    const long long used = ticks - (was == before.end() ? 0 : was->second);
    const double cores = used / hz / secs;
    cpu.cores += cores;
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.3f", cpu.parts.empty() ? "" : " ", comm_of(p).c_str(), cores);
    cpu.parts += part;
  }
  return cpu;
}

// Processor time of this thread, in milliseconds.
double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Processor time of one reading of the memory figure of `pid`'s tree, with
// the app's own reading of each process (the kernel's time is the reader's);
// the median of kMemoryReadings, in milliseconds.
double memory_figure_ms(pid_t pid) {
  const std::vector<pid_t> all = quillory_testing::process_tree(pid);
  std::vector<double> took;
  std::uint64_t bytes = 0;
  for (int i = 0; i < kMemoryReadings; ++i) {
    const double t0 = thread_cpu_ms();
    bytes = 0;
    for (pid_t p : all) bytes += quillory::app_memory::imp::pss(static_cast<quillory::app_memory::Pid>(p));
    took.push_back(thread_cpu_ms() - t0);
  }
  std::sort(took.begin(), took.end());
  std::printf("memory figure of %zu processes: %llu MiB\n", all.size(), static_cast<unsigned long long>(bytes >> 20));
  return took[took.size() / 2];
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto desktop = quillory_idle_bench::enter_idle_desktop("idle cpu");
  if (!desktop) return 1;
  quillory_testing::TempDir tmp;
  quillory_testing::AppDriver app(
      quillory_idle_bench::idle_app_options(desktop->x.display(), desktop->bus.address(), tmp.path()));
  if (!quillory_idle_bench::start_until_idle(app, "idle cpu")) return 1;

  // The views the sidebar offers in this state, in its order.
  const auto listed = app.script("main", "return [...document.querySelectorAll('[data-nav]')].map((e) => e.dataset.nav);");
  std::vector<std::string> views;
  if (listed.contains("ok") && listed["ok"].is_array())
    for (const auto& v : listed["ok"]) views.push_back(v.get<std::string>());
  if (std::find(views.begin(), views.end(), "settings") == views.end()) {
    std::fprintf(stderr, "idle cpu: no Settings entry in the sidebar: %s\n", listed.dump().c_str());
    return 1;
  }
  std::map<std::string, Cpu> figures;
  for (const auto& view : views) {
    const auto shown = app.script(
        "main", "const b = document.querySelector('[data-nav=\"" + view + "\"]'); if (!b) return false; b.click(); return true;");
    if (shown.value("ok", nlohmann::json(false)) != true) {
      std::fprintf(stderr, "idle cpu: view %s did not open: %s\n", view.c_str(), shown.dump().c_str());
      continue;
    }
    std::this_thread::sleep_for(kSettle);
    figures[view] = measure(app.pid());
    std::printf("cpu idle %s: %.3f of a core over %lld s (%s)\n", view.c_str(), figures[view].cores,
                static_cast<long long>(kWindow.count()), figures[view].parts.c_str());
    std::fflush(stdout);
  }
  const double memory_ms = memory_figure_ms(app.pid());
  std::printf("cpu idle memory figure: %.1f ms each, every %lld s: %.3f of a core\n", memory_ms,
              static_cast<long long>(kMemoryEvery.count()),
              memory_ms / 1e3 / std::chrono::duration<double>(kMemoryEvery).count());
  app.stop();
  const double settings = figures["settings"].cores;
  // One tick over the window is the finest figure /proc gives.
  const double floor = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / kWindow.count();
  for (const auto& [view, cpu] : figures) {
    if (view == "settings") continue;
    std::printf("ratio idle_cpu_%s_vs_settings %.3f\n", view.c_str(), std::max(cpu.cores, floor) / std::max(settings, floor));
  }
  return 0;
}
