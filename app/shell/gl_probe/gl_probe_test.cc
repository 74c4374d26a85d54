#include "app/shell/gl_probe/gl_probe.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace quillory::gl_probe {
namespace {

// Directories with the stub libraries, from the build.
constexpr const char kStubDir[] = QUILLORY_STUB_EGL_DIR;                // libEGL + libGLESv2 with glGetString
constexpr const char kStubNoGlesDir[] = QUILLORY_STUB_EGL_NOGLES_DIR;   // libGLESv2 lacks glGetString

class ProbeChild : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"STUB_EGL_RENDERER", "STUB_GLES_RENDERER", "STUB_EGL_HANG", "STUB_EGL_HANG_FIRST",
                          "STUB_EGL_NO_DISPLAY"}) {
      unsetenv(v);
    }
    setenv("LD_LIBRARY_PATH", kStubDir, 1);
    setenv("STUB_EGL_ATTEMPTS", attempts_file().c_str(), 1);
    logs_->take();
  }
  void TearDown() override { unsetenv("STUB_EGL_ATTEMPTS"); }

  // How many probe children reached the driver.
  size_t attempts() const { return quillory_testing::slurp(attempts_file()).size() / 2; }
  std::filesystem::path attempts_file() const { return dir_.path() / "attempts"; }

  quillory_testing::TempDir dir_;
  std::shared_ptr<quillory_testing::LogCapture> logs_ = quillory_testing::capture_logs("quillory::gl_probe");
};

// Short limits for children that hang, yet long enough for a child on a
// loaded machine to reach the driver (where the stub counts it) before it is
// killed. A child that answers gets a limit far beyond its need.
constexpr ProbeOptions kShortFirst{.limit = std::chrono::seconds(1), .retry_limit = std::chrono::seconds(60)};
constexpr ProbeOptions kShortBoth{.limit = std::chrono::seconds(1), .retry_limit = std::chrono::milliseconds(1500)};

TEST(GlProbeClassify, SoftwareMarkersAnywhereIgnoringCase) {
  struct Case {
    const char* output;
    std::optional<std::string> want;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)\n", "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"  Mesa SWRAST  ", "Mesa SWRAST"},
      {"Gallium softpipe", "Gallium softpipe"},
      {"Software Rasterizer", "Software Rasterizer"},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device))", "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device))"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)\n", std::nullopt},
      {"NVIDIA GeForce RTX 3080/PCIe/SSE2", std::nullopt},
      {"", std::nullopt},
      {"llvm pipe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.output), c.want) << c.output;
}

TEST_F(ProbeChild, SoftwareRendererIsReturnedTrimmed) {
  setenv("STUB_GLES_RENDERER", "  llvmpipe (LLVM 15.0.6, 256 bits)  ", 1);
  EXPECT_EQ(software_renderer(), "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(attempts(), 1u);  // an answer in time is not asked for again
  EXPECT_TRUE(logs_->take().empty());
}

TEST_F(ProbeChild, HardwareRendererGivesNothing) {
  setenv("STUB_GLES_RENDERER", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", 1);
  EXPECT_EQ(software_renderer(), std::nullopt);
}

TEST_F(ProbeChild, GlGetStringFallsBackToEglProcAddress) {
  setenv("LD_LIBRARY_PATH", kStubNoGlesDir, 1);
  setenv("STUB_EGL_RENDERER", "Mesa swrast via EGL", 1);
  EXPECT_EQ(software_renderer(), "Mesa swrast via EGL");
}

TEST_F(ProbeChild, NoDisplayPrintsNothingAndExitsZero) {
  setenv("STUB_EGL_NO_DISPLAY", "1", 1);
  setenv(kProbeEnv, "", 1);  // present but empty still makes a probe child
  std::string cmd = std::string("'") + QUILLORY_GL_PROBE_TEST_EXE + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256];
  size_t n = fread(buf, 1, sizeof buf, p);
  int status = pclose(p);
  unsetenv(kProbeEnv);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(software_renderer(), std::nullopt);
}

TEST_F(ProbeChild, ChildOutOfTimeIsKilledLoggedAndAskedOnceMore) {
  setenv("STUB_EGL_HANG_FIRST", "1", 1);
  setenv("STUB_GLES_RENDERER", "llvmpipe (LLVM 15.0.6, 256 bits)", 1);
  EXPECT_EQ(software_renderer(kShortFirst), "llvmpipe (LLVM 15.0.6, 256 bits)");
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(logs_->take(), std::vector<std::string>{"gl_probe: probe child gave no answer within 1000 ms and was "
                                                    "killed; trying once more for 60000 ms"});
}

TEST_F(ProbeChild, ChildOutOfTimeTwiceIsKilledTwiceAndGivesNothing) {
  setenv("STUB_EGL_HANG", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(software_renderer(kShortBoth), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortBoth.limit + kShortBoth.retry_limit);  // never early
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(logs_->take(),
            (std::vector<std::string>{
                "gl_probe: probe child gave no answer within 1000 ms and was killed; trying once more for 1500 ms",
                "gl_probe: probe child gave no answer within 1500 ms either and was killed; the web view keeps "
                "hardware compositing"}));
}

TEST(GlProbeLimits, TheSecondTryWaitsLongerThanTheFirst) {
  EXPECT_EQ(ProbeOptions{}.limit, kProbeLimit);
  EXPECT_EQ(ProbeOptions{}.retry_limit, kRetryLimit);
  EXPECT_GT(kRetryLimit, kProbeLimit);
}

TEST_F(ProbeChild, ProgramThatCannotStartGivesNothing) {
  EXPECT_EQ(software_renderer({.executable = "/nonexistent/quillory"}), std::nullopt);
}

TEST(GlProbeNvidia, ExistenceOfTheVersionFile) {
  EXPECT_TRUE(nvidia_driver("/proc/self/stat"));
  EXPECT_FALSE(nvidia_driver("/nonexistent/nvidia/version"));
}

}  // namespace
}  // namespace quillory::gl_probe

int main(int argc, char** argv) {
  // The tests start this same program as the probe child.
  if (quillory::gl_probe::probe_child()) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
