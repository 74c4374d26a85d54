// Two whole apps, the host recording the session it serves (its setting "Record incoming
// sessions") and signed in with a user, so that it keeps an audit trail: the host quits while it
// records, and once it has exited its audit queue holds the recording's end with the file it wrote.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/shell/lifecycle/two_apps_test_support.h"
#include "testing/files.h"

namespace {

using namespace std::chrono_literals;
using quillory_testing::slurp;
using quillory_testing::wait_for;

// The host's quit waits for its recording's file, which ffmpeg finishes in a moment.
constexpr auto kQuitWait = 30s;

class RecordingQuit : public quillory_testing::TwoApps {};

TEST_F(RecordingQuit, AHostThatQuitsWhileRecordingKeepsTheRecordingsEndInItsAuditQueue) {
  const auto screen = host_screen("640x480x24");
  ASSERT_FALSE(screen.empty());
  ASSERT_NO_FATAL_FAILURE(start_host({.account = R"("token": "tok-host", "user": {"id": "u-host", "email": "host@example.test"})",
                                      .config = R"("record_incoming": true)",
                                      .display = screen}));
  ASSERT_NO_FATAL_FAILURE(start_viewer({.config = R"("native_video": false)"}));
  ASSERT_NO_FATAL_FAILURE(type_and_connect());
  ASSERT_NO_FATAL_FAILURE(decide("allow"));
  ASSERT_NO_FATAL_FAILURE(wait_for_page_drawing());

  // The host writes a file of the session.
  nlohmann::json writing;
  ASSERT_NO_FATAL_FAILURE(wait_for_host_recording(writing));
  const std::filesystem::path file = writing["file"].get<std::string>();

  // The host quits with the session open: the session closes, its recording ends.
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  const auto status = host_->wait_exit(kQuitWait);
  ASSERT_TRUE(status) << "the host still runs " << kQuitWait.count() << " s after its quit" << logs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << logs();

  const std::string queue = slurp(state_dir("host") / "audit_queue.json");
  const auto entries = nlohmann::json::parse(queue, nullptr, false);
  ASSERT_TRUE(entries.is_array()) << queue;
  const nlohmann::json* ended = nullptr;
  for (const auto& e : entries) {
    if (e.value("kind", "") == "recording_off" && e.contains("detail") && e["detail"].value("by", "") == "me") ended = &e;
  }
  ASSERT_NE(ended, nullptr) << "no end of the host's recording in its audit queue: " << queue << logs();
  EXPECT_EQ((*ended)["direction"], "in") << queue;
  EXPECT_EQ((*ended)["detail"]["files"], 1) << queue;
  EXPECT_EQ((*ended)["detail"]["file"], file.filename().string()) << queue;
  EXPECT_GT(std::filesystem::file_size(file), 0u) << file;
}

}  // namespace
