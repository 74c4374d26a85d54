// Resident memory of the whole app sitting idle with its main window shown
// (the app's own process, its web process and the other WebKit helpers), next
// to a blank WebKitGTK window in a program of its own on the same X server:
//
//   memory idle app: rss_kib <n> pss_kib <n> (<comm> <rss> …)
//   memory idle blank WebKitGTK window: rss_kib <n> pss_kib <n> (…)
//   ratio app_idle_memory <v>     the blank window's PSS / the app's PSS
//
// PSS shares each shared page among the processes mapping it, so sums over a
// process tree do not count the common libraries twice. Runs in a private
// network namespace, as root.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/lifecycle/idle_app_test_support.h"
#include "testing/app_driver.h"
#include "testing/files.h"
#include "testing/netns.h"
#include "testing/procfs.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

using namespace std::chrono_literals;

// Long enough for the page's start-up work and the first idle collections.
constexpr auto kSettle = 5s;

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  std::string parts;
};

// `pid` and every process below it.
Memory tree_memory(pid_t pid) {
  Memory m;
  for (pid_t p : quillory_testing::process_tree(pid)) {
    const std::string dir = "/proc/" + std::to_string(p);
    const long rss = quillory_testing::field_kib(quillory_testing::slurp(dir + "/status"), "VmRSS:");
    const long pss = quillory_testing::field_kib(quillory_testing::slurp(dir + "/smaps_rollup"), "Pss:");
    std::string comm = quillory_testing::slurp(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (rss == 0) continue;  // a zombie or a process that just ended
    m.rss_kib += rss;
    m.pss_kib += pss;
    m.parts += (m.parts.empty() ? "" : " ") + comm + " " + std::to_string(rss);
  }
  return m;
}

void print(const char* what, const Memory& m) {
  std::printf("memory idle %s: rss_kib %ld pss_kib %ld (%s)\n", what, m.rss_kib, m.pss_kib, m.parts.c_str());
}

// The reference: a GTK window with one WebKitGTK view showing an empty page.
int blank_window() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--blank-window") return blank_window();
  std::signal(SIGPIPE, SIG_IGN);
  auto desktop = quillory_idle_bench::enter_idle_desktop("idle memory");
  if (!desktop) return 1;
  quillory_testing::TempDir tmp;
  Memory app_memory;
  {
    quillory_testing::AppDriver app(
        quillory_idle_bench::idle_app_options(desktop->x.display(), desktop->bus.address(), tmp.path()));
    if (!quillory_idle_bench::start_until_idle(app, "idle memory")) return 1;
    std::this_thread::sleep_for(kSettle);
    app_memory = tree_memory(app.pid());
    app.stop();
  }
  print("app", app_memory);

  const pid_t ref = ::fork();
  if (ref == 0) {
    ::setenv("DISPLAY", desktop->x.display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop->bus.address().c_str(), 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::execl("/proc/self/exe", argv[0], "--blank-window", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(kSettle);
  const Memory blank = tree_memory(ref);
  ::kill(ref, SIGTERM);
  ::waitpid(ref, nullptr, 0);
  print("blank WebKitGTK window", blank);
  if (app_memory.pss_kib <= 0 || blank.pss_kib <= 0) {
    std::fprintf(stderr, "idle memory: nothing measured\n");
    return 1;
  }
  std::printf("ratio app_idle_memory %.3f\n", static_cast<double>(blank.pss_kib) / app_memory.pss_kib);
  return 0;
}
