#pragma once

// The base of the fixtures that run the KMS capture over the stand-in ffmpeg
// (testing/kms_ffmpeg.h): the environment names the stand-in and the software
// encoder, the screen probe finds 1280x720, and the test's device folder
// holds one card. A fixture that adds its own set-up calls SetUp first.
//
//   class KmsCapturerTest : public quillory_desktop_helper::testing::FakeKms { ... };
//   backend::KmsCapturer c(options());
//   fake_.set("grab", "planes");

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/rt/clock.h"
#include "desktop_helper/linux/capture.h"
#include "testing/kms_ffmpeg.h"
#include "testing/temp_dir.h"

namespace quillory_desktop_helper::testing {

class FakeKms : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUILLORY_SERVICE_FFMPEG", fake_.program().c_str(), 1);
    ::setenv("QUILLORY_KMS_ENCODER", "software", 1);
    fake_.set("screen", "1280x720");
    std::filesystem::create_directories(dir_.path() / "dri");
    std::ofstream(card()).flush();
  }
  // The capture's options on the manual clock and the test's folders; a
  // wake does nothing.
  linux::capture::Options options() {
    linux::capture::Options o;
    o.clock = &clock_;
    o.drm_class = dir_.path() / "drm";
    o.dev_dri = dir_.path() / "dri";
    o.wake = []() -> std::expected<void, std::string> { return {}; };
    return o;
  }
  std::string card() const { return (dir_.path() / "dri" / "card0").string(); }
  // The screen probes run so far.
  int probes() const {
    int n = 0;
    for (const auto& c : fake_.calls()) n += c.find(" -f null ") != std::string::npos && c.find(" -c:v ") == std::string::npos;
    return n;
  }

  quillory_testing::TempDir dir_;
  quillory_testing::KmsFfmpeg fake_{dir_.path() / "ff"};
  quillory_base::rt::ManualClock clock_;
};

}  // namespace quillory_desktop_helper::testing
