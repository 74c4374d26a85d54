#include <gtest/gtest.h>

#include "base/sys/sys.h"
#include "testing/child.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/shared/process/children.h"
#include "app/shared/process/encoders.h"
#include "app/shared/process/probe.h"
#include "app/shared/process/process.h"
#include "app/shared/process/progress.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace quillory::process {
namespace {

using namespace std::chrono_literals;
using quillory_base::proc::Fd;
using quillory_base::proc::Stdio;

using quillory_testing::gone_within;

Command sleeper() {
  Command c("sleep");
  c.arg("30");
  return c;
}

TEST(OwnedChild, DropKillsAndHandoffReleases) {
  pid_t dropped;
  {
    auto c = OwnedChild::spawn(sleeper());
    ASSERT_TRUE(c);
    dropped = c->get().pid();
  }
  EXPECT_FALSE(quillory_testing::process_alive(dropped));

  auto c = OwnedChild::spawn(sleeper());
  ASSERT_TRUE(c);
  bool stepped = false;
  Child plain = c->handoff([&](Child&) { stepped = true; });
  EXPECT_TRUE(stepped);
  EXPECT_FALSE(c->has_child());
  EXPECT_THROW(c->get(), std::logic_error);
  EXPECT_TRUE(quillory_testing::process_alive(plain.pid()));
  terminate_child(plain);
  EXPECT_FALSE(quillory_testing::process_alive(plain.pid()));
}

TEST(Generation, DrainBetweenStartAndPublicationRefusesTheLateChild) {
  auto list = std::make_shared<StreamChildren>();
  Generation gen(list);
  auto child = OwnedChild::spawn(sleeper());
  ASSERT_TRUE(child);
  const pid_t pid = child->get().pid();
  drain_procs(*list);  // a restart lands while the runner is between spawn and publish
  auto result = gen.publish_encoder(std::move(*child));
  ASSERT_TRUE(std::holds_alternative<OwnedChild>(result));
  result = Generation::Published{0, std::nullopt};  // dropping the refused child kills it
  EXPECT_TRUE(gone_within(pid, 1000ms));
  std::lock_guard lock(list->mu);
  EXPECT_TRUE(list->children.empty());
}

TEST(Generation, PublishedChildIsKilledByTheNextDrainAndEndsTheParentWait) {
  auto list = std::make_shared<StreamChildren>();
  Generation gen(list);
  auto child = OwnedChild::spawn(sleeper());
  ASSERT_TRUE(child);
  auto result = gen.publish_encoder(std::move(*child));
  ASSERT_TRUE(std::holds_alternative<Generation::Published>(result));
  auto published = std::move(std::get<Generation::Published>(result));
  EXPECT_EQ(gen.exited(published.pid), 0);
  std::thread waiter([&] { ParentLifetime(std::nullopt, gen, published.pid).wait(); });  // polling path
  drain_procs(*list);
  waiter.join();
  EXPECT_EQ(gen.exited(published.pid), 2);
  EXPECT_FALSE(quillory_testing::process_alive(published.pid));
  EXPECT_FALSE(gen.take(published.pid));
}

TEST(Generation, TakeAndExitedFollowTheChild) {
  auto list = std::make_shared<StreamChildren>();
  Generation gen(list);
  auto child = OwnedChild::spawn(Command("true"));
  ASSERT_TRUE(child);
  auto published = std::get<Generation::Published>(gen.publish_encoder(std::move(*child)));
  ASSERT_TRUE(published.pidfd);
  ParentLifetime(std::move(published.pidfd), gen, published.pid).wait();  // pidfd path: returns on exit
  EXPECT_EQ(gen.exited(published.pid), 1);
  auto taken = gen.take(published.pid);
  EXPECT_TRUE(taken);
  EXPECT_EQ(gen.exited(published.pid), 2);  // no longer listed
}

TEST(Spawning, TrackedAndBackgroundChildren) {
  StreamChildren list;
  auto bad = spawn_tracked(list, "quillory-no-such-tool", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "quillory-no-such-tool failed to start: No such file or directory");
  ASSERT_TRUE(spawn_tracked(list, "sleep", {"30"}));
  pid_t tracked;
  {
    std::lock_guard lock(list.mu);
    ASSERT_EQ(list.children.size(), 1u);
    tracked = list.children[0].pid();
  }
  drain_procs(list);
  EXPECT_FALSE(quillory_testing::process_alive(tracked));
  EXPECT_EQ(list.counter.load(), 1u);

  Command quick("sh");
  quick.args({"-c", "exit 0"});
  EXPECT_TRUE(spawn_background(quick, "test-reap"));
}

// A tracked child that ends by itself (the host's audio capture without a
// sound server) is reaped as it ends, not left a zombie until the stream
// stops; it stays listed, ended, until the drain.
TEST(Spawning, ATrackedChildThatEndsIsReapedAtOnce) {
  auto list = std::make_shared<StreamChildren>();
  const Generation gen(list);
  ASSERT_TRUE(spawn_tracked(*list, "sh", {"-c", "exit 3"}));
  pid_t pid;
  {
    std::lock_guard lock(list->mu);
    ASSERT_EQ(list->children.size(), 1u);
    pid = list->children[0].pid();
  }
  // Reaped: the kernel forgets the process (a zombie keeps its /proc entry).
  EXPECT_TRUE(quillory_testing::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
  {
    std::lock_guard lock(list->mu);
    EXPECT_EQ(list->children.size(), 1u);
  }
  EXPECT_EQ(Generation(list).exited(pid), 1);
  drain_procs(*list);
  EXPECT_EQ(list->reapers.running(), 0u);
}

// The session's end drops a list whose child still runs: its reaper stops
// and the drain before it killed the child.
TEST(Spawning, AListWithARunningChildGoesWithoutWaitingForIt) {
  pid_t pid;
  {
    StreamChildren list;
    ASSERT_TRUE(spawn_tracked(list, "sleep", {"30"}));
    {
      std::lock_guard lock(list.mu);
      pid = list.children[0].pid();
    }
    EXPECT_EQ(list.reapers.running(), 1u);
  }  // the reaper is stopped and joined here; the child is not waited for
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

TEST(Probe, DeadlinesAndExitStatus) {
  EXPECT_TRUE(probe_ok(Command("true")));
  EXPECT_FALSE(probe_ok(Command("false")));
  EXPECT_FALSE(probe_ok(Command("quillory-no-such-tool")));

  auto child = OwnedChild::spawn(sleeper());
  ASSERT_TRUE(child);
  const pid_t pid = child->get().pid();
  {
    probe::Pending pending(std::move(*child));
    auto r = probe::wait(pending, std::chrono::steady_clock::now() + 100ms, 20ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // no exit by the deadline
    EXPECT_TRUE(quillory_testing::process_alive(pid));
  }
  EXPECT_FALSE(quillory_testing::process_alive(pid));  // the abandoned probe is killed and reaped
}

// A child that reports an error and then never ends (an encoder hung in its
// teardown) is cut off after the grace, not after the whole limit; what it
// writes does not decide by itself, its exit does.
TEST(Probe, AChildThatReportsAnErrorAndHangsFailsAfterTheGrace) {
  struct Case {
    const char* script;
    bool passes;
  };
  const Case cases[] = {
      {"echo 'Unsupported codec av1' >&2; exec sleep 600", false},
      {"echo 'a remark' >&2; exit 0", true},
      {"echo 'failed' >&2; exit 1", false},
      {"exec 2>&-; sleep 0.2; exit 0", true},  // no error pipe left to read: waits for the exit
  };
  for (const auto& c : cases) {
    Command cmd("sh");
    cmd.args({"-c", c.script});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_ok_until_error(cmd, 60s, 300ms), c.passes) << c.script;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.script << ": waited for the limit";
  }
  // Silent and still running at the limit: killed, and failed.
  EXPECT_FALSE(probe_ok_until_error(sleeper(), 300ms, 300ms));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(probe_ok_until_error(Command("true"), 60s, 300ms, stopped.get_token()));
}

TEST(RunUntil, GivesItsFixedTexts) {
  const auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
  EXPECT_TRUE(run_until(Command("true"), soon(), "grim"));
  EXPECT_EQ(run_until(Command("false"), soon(), "grim").error(),
            "grim failed (exit status: 1): no display, or no screen-recording permission");
  EXPECT_EQ(run_until(Command("quillory-no-such-tool"), soon(), "spectacle").error(),
            "spectacle did not start: No such file or directory");
  EXPECT_EQ(run_until(sleeper(), std::chrono::steady_clock::now() + 100ms, "gnome-screenshot").error(),
            "screen grab timed out (gnome-screenshot)");
}

TEST(RunForOutput, GivesStandardOutputWithInvalidUtf8Replaced) {
  struct Case {
    std::string_view script;
    std::string_view want;
  } cases[] = {
      {"printf 'a\\377b\\n'", "a\xEF\xBF\xBD" "b\n"},  // a stray byte becomes U+FFFD
      {"printf 'caf\\303\\251'", "caf\xC3\xA9"},        // valid UTF-8 is kept
      {"echo out; echo err >&2; exit 3", "out\n"},     // the status and stderr are not looked at
      {"exit 0", ""},
  };
  for (const auto& c : cases) {
    Command sh("sh");
    sh.args({"-c", std::string(c.script)});
    EXPECT_EQ(run_for_output(sh, 5s), c.want) << c.script;
  }
  EXPECT_EQ(run_for_output(Command("quillory-no-such-tool"), 5s), "");
}

TEST(RunForOutput, OutputIsCutAtTheMaximum) {
  struct Case {
    std::size_t bytes, want;
  } cases[] = {
      {kMaxOutputBytes - 1, kMaxOutputBytes - 1},
      {kMaxOutputBytes, kMaxOutputBytes},
      {kMaxOutputBytes + 1, kMaxOutputBytes},
      {8 * kMaxOutputBytes, kMaxOutputBytes},  // read on to its end, so the child exits
  };
  for (const auto& c : cases) {
    Command sh("sh");
    sh.args({"-c", "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' x"});
    EXPECT_EQ(run_for_output(sh, 10s), std::string(c.want, 'x')) << c.bytes;
  }
}

TEST(RunForOutput, ChildStillRunningAtTheLimitIsKilledAndGivesNothing) {
  quillory_testing::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  struct Case {
    std::string_view name;
    std::string script;
  } cases[] = {
      {"keeps output open", "echo $$ > '" + pid_file + "'; echo partial; exec sleep 30"},
      {"closed output, still running", "echo $$ > '" + pid_file + "'; exec sleep 30 > /dev/null"},
  };
  for (const auto& c : cases) {
    Command sh("sh");
    sh.args({"-c", c.script});
    EXPECT_EQ(run_for_output(sh, 300ms), "") << c.name;
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid) << c.name;
    EXPECT_TRUE(gone_within(pid, 1000ms)) << c.name;
  }
}

TEST(RunCaptured, KeepsBothStreamsAndTheExitStatus) {
  struct Case {
    const char* script;
    std::string out, err;
    std::optional<int> code, signal;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "out\n", "err\n", 0, std::nullopt},
      {"printf 'a\\377'; exit 3", "a\xff", "", 3, std::nullopt},
      {"echo one >&2; echo two >&2; exit 1", "", "one\ntwo\n", 1, std::nullopt},
      {"kill -TERM $$", "", "", std::nullopt, SIGTERM},
      // More than a pipe holds on both streams at once: neither blocks the other.
      {"head -c 200000 /dev/zero >&2; head -c 200000 /dev/zero", std::string(200000, '\0'),
       std::string(200000, '\0'), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Command sh("/bin/sh");
    sh.args({"-c", c.script});
    auto got = run_captured(sh);
    ASSERT_TRUE(got) << c.script << ": " << got.error().text;
    EXPECT_EQ(got->out, c.out) << c.script;
    EXPECT_EQ(got->err, c.err) << c.script;
    EXPECT_EQ(got->status.code(), c.code) << c.script;
    EXPECT_EQ(got->status.signal(), c.signal) << c.script;
  }
}

TEST(RunCaptured, AProgramThatCannotStartOrOutlivesTheLimit) {
  auto missing = run_captured(Command("/nonexistent/quillory-no-such-tool"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RunError::Kind::Start);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  auto slow = run_captured(sleeper(), 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, RunError::Kind::TimedOut);
}

TEST(EncodersText, AHangingProgramEndsAtTheLimit) {
  quillory_testing::TempDir dir;
  const auto fake = dir.path() / "ffmpeg";
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\n[ \"$*\" = '-hide_banner -encoders' ] || exit 1\necho ' V..... libx264'\nexec sleep 30\n";
  }
  ::chmod(fake.c_str(), 0755);
  EXPECT_EQ(encoders_text(fake.string(), 300ms), "");
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\n[ \"$*\" = '-hide_banner -encoders' ] || exit 1\necho ' V..... libx264'\n";
  }
  EXPECT_EQ(encoders_text(fake.string()), " V..... libx264\n");
}

TEST(Progress, DiagnosticsKeepErrorsAndDropProgressLines) {
  Diagnostics d;
  for (auto l : {"fps=30", "bitrate=1200kbits/s", "progress=continue"}) d.push(l);
  EXPECT_EQ(d.size(), 0u);
  d.push("Error while opening encoder: bitrate=0");
  d.push("");
  d.push("Unknown encoder 'h264_vaapi'");
  EXPECT_EQ(d.joined(), "Error while opening encoder: bitrate=0 |  | Unknown encoder 'h264_vaapi'");
  for (int i = 0; i < 20; ++i) d.push("line " + std::to_string(i));
  EXPECT_EQ(d.size(), Diagnostics::kMaxLines);
  EXPECT_TRUE(d.joined().starts_with("line 6 | "));
}

TEST(Progress, FrameClockParsesCountsAndRates) {
  const auto t0 = std::chrono::steady_clock::time_point(10s);
  struct Case {
    std::string_view text;
    bool understood;
  } cases[] = {{"12", true}, {" +7 ", true}, {"", false}, {"+", false}, {"-1", false},
               {"1x", false}, {"18446744073709551616", false}, {"18446744073709551615", true}};
  for (const auto& c : cases) {
    FrameClock clock;
    EXPECT_EQ(clock.observe(c.text, t0).has_value(), c.understood) << c.text;
  }
  FrameClock clock;
  auto first = clock.observe("0", t0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->above_zero);
  EXPECT_FALSE(first->ms_per_frame);
  auto second = clock.observe("30", t0 + 1s);
  ASSERT_TRUE(second && second->ms_per_frame);
  EXPECT_NEAR(*second->ms_per_frame, 1000.0f / 30, 0.01);
  auto same = clock.observe("30", t0 + 2s);
  EXPECT_FALSE(same->ms_per_frame);  // no new frames, no rate
}

TEST(Progress, ReaderSetsFramesSeenOnlyForPositiveCounts) {
  Command cmd("sh");
  cmd.args({"-c", "printf 'frame=0\\nfps=0\\nframe=0\\n' >&2; printf 'x\\377y\\nframe=5\\n' >&2"})
      .stderr_to(Stdio::Pipe);
  auto child = quillory_base::proc::spawn(cmd);
  ASSERT_TRUE(child);
  auto progress = std::make_shared<EncodeProgress>();
  int samples = 0;
  EncodeProgress::read(progress, child->take_stderr(), [&](float) { ++samples; });
  child->wait();
  EXPECT_TRUE(progress->frames_seen.load());
  EXPECT_EQ(progress->diagnostics(), "x\uFFFDy");
  EXPECT_EQ(samples, 1);
}

TEST(CompanionPrograms, LookBesideTheAppThenOnPath) {
  quillory_testing::TempDir dir;
  EXPECT_EQ(bundled_bin(dir.path(), "quillory-no-such-tool"), "quillory-no-such-tool");
  std::filesystem::create_directory(dir.path() / "resources");
  std::ofstream(dir.path() / "resources" / "ffmpeg") << "";
  EXPECT_EQ(bundled_bin(dir.path(), "ffmpeg"), (dir.path() / "resources" / "ffmpeg").string());
  std::ofstream(dir.path() / "ffmpeg") << "";
  EXPECT_EQ(bundled_bin(dir.path(), "ffmpeg"), (dir.path() / "ffmpeg").string());

  const std::string saved(quillory_base::sys::env("HOME").value_or(""));
  setenv("HOME", dir.path().c_str(), 1);
  EXPECT_EQ(gst_launch_bin(), "gst-launch-1.0");
  std::ofstream(dir.path() / "quillory-gst-launch") << "";
  EXPECT_EQ(gst_launch_bin(), (dir.path() / "quillory-gst-launch").string());
  setenv("HOME", saved.c_str(), 1);
}

TEST(CompanionPrograms, FoundInTheInstalledLayoutAndInTheBuildTree) {
  quillory_testing::TempDir dir;
  const auto root = dir.path() / "build";
  const auto app_dir = root / "app";
  const auto render_dir = root / "render";
  const auto bin_dir = dir.path() / "usr" / "bin";
  for (const auto& d : {app_dir, render_dir, bin_dir}) std::filesystem::create_directories(d);
  std::ofstream(render_dir / "quillory-render") << "";
  std::ofstream(bin_dir / "quillory-render") << "";
  struct Case {
    const char* what;
    std::filesystem::path exe_dir;
    std::string want;
  } cases[] = {
      {"installed: beside the app in bin/", bin_dir, (bin_dir / "quillory-render").string()},
      {"build tree: the renderer's own build folder", app_dir, (render_dir / "quillory-render").string()},
      {"outside the build tree: only PATH", dir.path() / "elsewhere", "quillory-render"},
  };
  for (const auto& c : cases) {
    const BinPlaces places{.exe_dir = c.exe_dir, .build_root = root, .build_dirs = {render_dir}};
    EXPECT_EQ(bundled_bin(std::nullopt, "quillory-render", places), c.want) << c.what;
  }
  // this test program runs from the build tree, as `make run` starts the app
  EXPECT_EQ(std::filesystem::path(bundled_bin(std::nullopt, "quillory-render")),
            std::filesystem::path(QUILLORY_RENDER_BIN));
}

std::string env_of(const Command& cmd, std::string_view name) {
  for (const auto& kv : cmd.environment())
    if (kv.starts_with(std::string(name) + "=")) return kv.substr(name.size() + 1);
  return "<unset>";
}

TEST(ChildEnvironment, RenderLibrariesFollowThePreference) {
  quillory_testing::TempDir dir;
  RenderLibPaths paths{dir.path() / "lib", dir.path() / "bin", dir.path() / "mpp_service"};
  std::filesystem::create_directories(paths.system_lib_dir);
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("APPDIR");
  struct Case {
    const char* pref;
    bool have_lib, app_local, mpp;
    bool changed;
  } cases[] = {
      {"1", false, false, false, false},  // forced, but no system libavcodec.so.58
      {"1", true, false, false, true},    {"on", true, false, false, true},
      {"off", true, true, true, false},   {"0", true, true, true, false},
      {nullptr, true, true, true, true},  {nullptr, true, true, false, false},
      {nullptr, true, false, true, false}, {"maybe", true, true, true, true},
  };
  for (const auto& c : cases) {
    c.pref ? setenv("QUILLORY_PREFER_SYSTEM_FFMPEG", c.pref, 1) : unsetenv("QUILLORY_PREFER_SYSTEM_FFMPEG");
    std::filesystem::remove(paths.system_lib_dir / "libavcodec.so.58");
    if (c.have_lib) std::ofstream(paths.system_lib_dir / "libavcodec.so.58") << "";
    c.app_local ? setenv("APPDIR", "/tmp/app", 1) : unsetenv("APPDIR");
    std::filesystem::remove(paths.mpp_device);
    if (c.mpp) std::ofstream(paths.mpp_device) << "";
    Command cmd("quillory-render");
    apply_render_lib_env(cmd, paths);
    EXPECT_EQ(env_of(cmd, "LD_LIBRARY_PATH") != "<unset>", c.changed) << (c.pref ? c.pref : "unset");
  }
  setenv("QUILLORY_PREFER_SYSTEM_FFMPEG", "1", 1);
  setenv("LD_LIBRARY_PATH", "/opt/x", 1);
  Command cmd("quillory-render");
  apply_render_lib_env(cmd, paths);
  EXPECT_EQ(env_of(cmd, "LD_LIBRARY_PATH"), paths.system_lib_dir.string() + ":/opt/x");
  unsetenv("LD_LIBRARY_PATH");
  unsetenv("APPDIR");
  unsetenv("QUILLORY_PREFER_SYSTEM_FFMPEG");
}

TEST(ChildEnvironment, NvidiaOffloadOnlyWithTheDriverAndNotTwice) {
  quillory_testing::TempDir dir;
  const auto driver = dir.path() / "version";
  unsetenv("__NV_PRIME_RENDER_OFFLOAD");
  Command none("mpv");
  apply_nvidia_prime_env(none, driver);
  EXPECT_EQ(env_of(none, "__GLX_VENDOR_LIBRARY_NAME"), "<unset>");
  std::ofstream(driver) << "NVRM";
  Command with("mpv");
  apply_nvidia_prime_env(with, driver);
  EXPECT_EQ(env_of(with, "__NV_PRIME_RENDER_OFFLOAD"), "1");
  EXPECT_EQ(env_of(with, "__GLX_VENDOR_LIBRARY_NAME"), "nvidia");
  EXPECT_EQ(env_of(with, "__VK_LAYER_NV_optimus"), "NVIDIA_only");
  setenv("__NV_PRIME_RENDER_OFFLOAD", "0", 1);
  Command preset("mpv");
  apply_nvidia_prime_env(preset, driver);
  EXPECT_EQ(env_of(preset, "__GLX_VENDOR_LIBRARY_NAME"), "<unset>");
  unsetenv("__NV_PRIME_RENDER_OFFLOAD");
}

}  // namespace
}  // namespace quillory::process

namespace quillory::process {
namespace {

using quillory_core::pipeline::HwEncoder;

TEST(Encoders, NamesMatchExactlyAndTheRealFfmpegListsSoftware) {
  struct Case {
    std::string_view text;
    HwEncoder e;
  } cases[] = {{"nvenc", HwEncoder::Nvenc}, {"quicksync", HwEncoder::Qsv}, {"mf", HwEncoder::MediaFoundation},
               {"software", HwEncoder::Software}, {"NVENC", HwEncoder::Auto}, {"auto", HwEncoder::Auto},
               {"", HwEncoder::Auto}, {" vaapi", HwEncoder::Auto}};
  for (const auto& c : cases) EXPECT_EQ(encoder_from_str(c.text), c.e) << c.text;
  EXPECT_EQ(encoders_text("quillory-no-such-ffmpeg"), "");
  const std::string text = encoders_text("ffmpeg");
  EXPECT_NE(text.find("libx264"), std::string::npos);
  const auto found = quillory_core::pipeline::detect(text);
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(found.back(), HwEncoder::Software);
}

}  // namespace
}  // namespace quillory::process
