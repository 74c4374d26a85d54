// Resident memory of the viewer's web process (its WebKit web processes together) during an
// in-page session of two whole apps, the host's screen changing and a sine playing all the while, against the same
// process sitting idle on the Connect view for the same time before the session:
//
//   web idle:    rss_kib <first> → <last> slope <MiB/s> (pss_kib <first> → <last>)
//   web session: rss_kib <first> → <last> slope <MiB/s> (…)
//   web closed:  rss_kib <n> pss_kib <n>        after the tab closed and the page settled
//   web closed, after a collection: …          and after garbage made the page's engine collect
//   web second session: …  web closed after the second session: …
//   ratio web_rss_session_vs_start <v>    RSS at the session's end / RSS at its start
//   ratio web_rss_session_vs_idle <v>     RSS at the session's end / RSS at the idle time's end
//   ratio web_rss_closed_vs_idle <v>      RSS after the tab closed / RSS at the idle time's end
//   ratio web_rss_second_closed_vs_first_closed <v>
//
// Every figure also gives the process's private memory ("private_kib", its anonymous pages:
// what it allocated, without the pages of the libraries it maps). The engine loads its media
// libraries at the first session and keeps them, so the first close stays above the idle
// figure by those pages; the second session shows whether a session leaves anything of its
// own behind: its close gives the first close's figure again (ratio 1).
// QUILLORY_SESSION_MEMORY_SECONDS sets the length of the idle time and of each session (120 s
// unless given);
// QUILLORY_SESSION_MEMORY_SILENT=1 leaves the sine out. Runs in a private network
// namespace, with the relay and account doubles of the two-app fixture.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "base/sys/sys.h"
#include "testing/files.h"
#include "testing/procfs.h"
#include "testing/pulse_server.h"
// Xlib's macros (None, Bool, Status) last, after every header that might use those words.
#include <X11/Xlib.h>

#include "testing/x11.h"
#include "testing/x11_screen.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSampleEvery = 5s;
constexpr auto kSettle = 10s;
// How long the figure after the tab closed is watched (its lowest sample counts: the page may
// still be collecting).
constexpr auto kAfterClose = 30s;

struct Sample {
  double at_s = 0;
  long rss_kib = 0;
  long pss_kib = 0;
  long private_kib = 0;
};

// The web processes below `app` together.
Sample web_memory(pid_t app) {
  Sample s;
  for (pid_t p : quillory_testing::descendants(app)) {
    const std::string dir = "/proc/" + std::to_string(p);
    if (!quillory_testing::slurp(dir + "/comm").starts_with("WebKitWebProces")) continue;
    s.rss_kib += quillory_testing::field_kib(quillory_testing::slurp(dir + "/status"), "VmRSS:");
    const std::string rollup = quillory_testing::slurp(dir + "/smaps_rollup");
    s.pss_kib += quillory_testing::field_kib(rollup, "Pss:");
    s.private_kib += quillory_testing::field_kib(rollup, "Anonymous:");
  }
  return s;
}

// Samples every kSampleEvery for `length`.
std::vector<Sample> watch(pid_t app, std::chrono::seconds length) {
  std::vector<Sample> out;
  const auto from = std::chrono::steady_clock::now();
  for (auto next = from; next <= from + length; next += kSampleEvery) {
    std::this_thread::sleep_until(next);
    Sample s = web_memory(app);
    s.at_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    out.push_back(s);
  }
  return out;
}

// The least-squares slope of RSS over time, MiB/s.
double slope_mib_s(const std::vector<Sample>& v) {
  if (v.size() < 2) return 0;
  double st = 0, sr = 0;
  for (const auto& s : v) {
    st += s.at_s;
    sr += static_cast<double>(s.rss_kib) / 1024;
  }
  const double mt = st / static_cast<double>(v.size()), mr = sr / static_cast<double>(v.size());
  double num = 0, den = 0;
  for (const auto& s : v) {
    num += (s.at_s - mt) * (static_cast<double>(s.rss_kib) / 1024 - mr);
    den += (s.at_s - mt) * (s.at_s - mt);
  }
  return den > 0 ? num / den : 0;
}

void print(const char* what, const std::vector<Sample>& v) {
  std::printf("web %s: rss_kib %ld -> %ld slope %.3f MiB/s (pss_kib %ld -> %ld, private_kib %ld -> %ld) over %.0f s\n",
              what, v.front().rss_kib, v.back().rss_kib, slope_mib_s(v), v.front().pss_kib, v.back().pss_kib,
              v.front().private_kib, v.back().private_kib, v.back().at_s);
  std::string all;
  for (const auto& s : v) all += " " + std::to_string(s.rss_kib / 1024);
  std::printf("  rss MiB every %lld s:%s\n", static_cast<long long>(kSampleEvery.count()), all.c_str());
  std::fflush(stdout);
}

std::chrono::seconds session_length() {
  const auto v = quillory_base::sys::env("QUILLORY_SESSION_MEMORY_SECONDS");
  const long n = v ? std::strtol(std::string(*v).c_str(), nullptr, 10) : 0;
  return std::chrono::seconds(n > 0 ? n : 120);
}

void print_one(const char* what, const Sample& s) {
  std::printf("web %s: rss_kib %ld pss_kib %ld private_kib %ld\n", what, s.rss_kib, s.pss_kib, s.private_kib);
  std::fflush(stdout);
}

struct SessionRun {
  std::vector<Sample> session;
  Sample closed;  // the lowest after the tab closed
};

class SessionMemory : public quillory_testing::TwoApps {
 protected:
  // One session to the host for `length` while its screen changes, then the tab closed; empty
  // after a failure.
  SessionRun run_session(const std::string& screen, ::Window cover, std::chrono::seconds length, const char* what) {
    SessionRun run;
    const pid_t viewer = viewer_->pid();
    type_and_connect();
    if (!HasFatalFailure()) decide("allow");
    if (!HasFatalFailure()) wait_for_page_drawing();
    if (HasFatalFailure()) return run;
    std::optional<quillory_testing::ScreenPainter> painter(std::in_place, screen, cover);
    run.session = watch(viewer, length);
    print(what, run.session);

    close_tab_until_ended();
    painter.reset();
    if (HasFatalFailure()) return {};
    std::this_thread::sleep_for(kSettle);
    const auto after = watch(viewer, std::chrono::duration_cast<std::chrono::seconds>(kAfterClose));
    run.closed = after.front();
    for (const auto& s : after)
      if (s.rss_kib < run.closed.rss_kib) run.closed = s;
    const std::string closed = std::string("closed after the ") + what;
    print_one(closed.c_str(), run.closed);
    // Short-lived garbage makes the page's engine collect: what it then still holds was kept, not
    // merely left for a collection that an idle page never starts.
    viewer_->script("main", R"(
      for (let round = 0; round < 40; round++) { let junk = []; for (let i = 0; i < 2000; i++) junk.push(new ArrayBuffer(4096)); junk = null; }
      return true;
    )");
    std::this_thread::sleep_for(kSettle);
    print_one((closed + ", after a collection").c_str(), web_memory(viewer));
    return run;
  }
};

TEST_F(SessionMemory, TheViewersWebProcessDuringAnInPageSessionAndAfterItsTabCloses) {
  const auto length = session_length();
  // The host plays a sine on its sound server, so the session carries sound as well.
  quillory_testing::PulseServer pulse;
  const auto err = pulse.start();
  ASSERT_TRUE(err.empty()) << err;
  if (quillory_base::sys::env("QUILLORY_SESSION_MEMORY_SILENT") != std::optional<std::string_view>("1")) {
    ASSERT_TRUE(pulse.output({"pactl", "load-module", "module-sine", "frequency=440"}));
  }
  std::vector<std::string> sound;  // both apps use it, the viewer to play the host's sound
  for (const char* name : {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR"})
    if (const auto v = quillory_base::sys::env(name))
      sound.push_back(std::string(name) + "=" + std::string(*v));
  const auto screen = host_screen("1280x720x24");
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.display = screen, .env = sound}));
  quillory_testing::Screen x(screen);
  ASSERT_NE(x.display(), nullptr);
  const ::Window cover = quillory_testing::fill_screen(x.display(), 0x3070c0);
  // QUILLORY_SESSION_MEMORY_VIEWER names another build of the app for the viewer, to compare two.
  const auto other = quillory_base::sys::env("QUILLORY_SESSION_MEMORY_VIEWER");
  ASSERT_NO_FATAL_FAILURE(start_viewer(
      {.config = R"("native_video": false)", .env = sound, .exe = std::string(other.value_or(""))}));
  const pid_t viewer = viewer_->pid();

  std::this_thread::sleep_for(kSettle);
  const auto idle = watch(viewer, length);
  print("idle", idle);

  const auto first = run_session(screen, cover, length, "session");
  ASSERT_FALSE(first.session.empty());
  const auto second = run_session(screen, cover, length, "second session");
  ASSERT_FALSE(second.session.empty());

  const long reference = idle.back().rss_kib;
  ASSERT_GT(reference, 0);
  const auto ratio = [](const char* name, long a, long b) {
    std::printf("ratio %s %.3f\n", name, static_cast<double>(a) / static_cast<double>(b));
  };
  ratio("web_rss_session_vs_start", first.session.back().rss_kib, first.session.front().rss_kib);
  ratio("web_rss_session_vs_idle", first.session.back().rss_kib, reference);
  ratio("web_rss_closed_vs_idle", first.closed.rss_kib, reference);
  ratio("web_rss_second_closed_vs_first_closed", second.closed.rss_kib, first.closed.rss_kib);
  ratio("web_private_second_closed_vs_first_closed", second.closed.private_kib, first.closed.private_kib);
}

}  // namespace
