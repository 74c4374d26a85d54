// The whole app steered through its page driver: the web UI's base sheet under the shell's
// content policy, the software-painting look, and preferences kept across a restart.
#include <gtest/gtest.h>

#include "testing/app_driver.h"
#include "testing/desktop_suite.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using quillory_testing::AppDriver;
using quillory_testing::slurp;

class WholeApp : public quillory_testing::DesktopSuite {
 protected:
  std::unique_ptr<AppDriver> app(std::vector<std::string> env = {}) {
    env.push_back(std::string("LD_LIBRARY_PATH=") + QUILLORY_STUB_EGL_DIR);
    env.push_back(std::string("STUB_GLES_PATH=") + QUILLORY_STUB_GLES);
    return std::make_unique<AppDriver>(quillory_testing::AppDriverOptions{
        .exe = QUILLORY_APP_EXE, .display = xvfb_->display(), .bus = bus_->address(), .dir = tmp_.path(), .env = env});
  }
  quillory_testing::TempDir tmp_;
};

TEST_F(WholeApp, TheEmbeddedFontFamiliesLoadUnderTheShellPolicyWithoutAViolation) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", R"(
    const seen = [];
    document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective + ' ' + e.blockedURI));
    const probe = document.createElement('div');
    probe.innerHTML = '<h1>Title</h1><p>Text</p><code class="mono">123 456 789</code>';
    document.body.append(probe);
    const families = ['16px "Inter Variable"', '16px "Space Grotesk Variable"', '16px "JetBrains Mono Variable"'];
    const faces = [];
    for (const f of families) faces.push((await document.fonts.load(f)).length);
    await document.fonts.ready;
    await new Promise((r) => setTimeout(r, 50));
    const root = getComputedStyle(document.documentElement);
    return { seen, faces, sans: root.getPropertyValue('--font-sans'), h1: getComputedStyle(probe.querySelector('h1')).fontFamily };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["seen"], nlohmann::json::array());
  // Each family loaded at least one embedded face.
  for (const auto& count : answer["ok"]["faces"]) EXPECT_GE(count.get<int>(), 1) << answer.dump();
  EXPECT_EQ(answer["ok"]["faces"].size(), 3u);
  EXPECT_NE(answer["ok"]["sans"].get<std::string>().find("Inter Variable"), std::string::npos);
  EXPECT_NE(answer["ok"]["h1"].get<std::string>().find("Space Grotesk Variable"), std::string::npos);
  EXPECT_GT(a->screenshot("main").size(), 100u);
}

TEST_F(WholeApp, WithCompositingOffTheSoftwareLookApplies) {
  auto a = app({"STUB_GLES_RENDERER=llvmpipe (stub 1.0, 128 bits)"});
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto answer = a->script("main", R"(
    for (let i = 0; i < 100 && document.documentElement.dataset.swUi === undefined; i++)
      await new Promise((r) => setTimeout(r, 50));
    const card = document.createElement('div');
    card.className = 'card';
    document.body.append(card);
    return { sw: document.documentElement.dataset.swUi ?? null, shadow: getComputedStyle(card).boxShadow };
  )");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["sw"], "true");
  EXPECT_EQ(answer["ok"]["shadow"], "none");
}

TEST_F(WholeApp, ASavedPreferenceSurvivesARestart) {
  auto a = app();
  ASSERT_TRUE(a->start()) << slurp(a->output());
  auto saved = a->script("main", R"(
    const prefs = JSON.parse(localStorage.getItem('quillory.ui.v1') ?? '{}');
    prefs.statsHud = true;
    localStorage.setItem('quillory.ui.v1', JSON.stringify(prefs));
    return localStorage.getItem('quillory.ui.v1');
  )");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  ASSERT_TRUE(a->restart()) << slurp(a->output());
  auto read = a->script("main", "return JSON.parse(localStorage.getItem('quillory.ui.v1') ?? 'null');");
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  EXPECT_EQ(read["ok"]["statsHud"], true) << read.dump();
}

}  // namespace
