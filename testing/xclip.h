#pragma once

// The CLIPBOARD selection of the test's X server as another client sees it,
// read with xclip (a test driver: scripts/install-deps installs it).
//
//   EXPECT_EQ(quillory_testing::xclip_out("UTF8_STRING"), "pasted");
//   EXPECT_EQ(quillory_testing::xclip_out("TARGETS"), "TARGETS\nUTF8_STRING\n…");
//   ASSERT_TRUE(quillory_testing::xclip_in("image/png", dir / "a.png"));
//
// Thread: any; the child runs on DISPLAY of this process.

#include <filesystem>
#include <string>

#include "testing/ffprobe.h"

namespace quillory_testing {

// The selection converted to `target`; what xclip printed, empty when it
// could not convert.
inline std::string xclip_out(const std::string& target) {
  return program_output("xclip", {"-selection", "clipboard", "-o", "-t", target});
}

// Makes xclip the owner of the selection with the bytes of `file` as
// `target`, as a user copying with it does; xclip keeps serving in the
// background until another client takes the selection. False when it could
// not start or refused.
inline bool xclip_in(const std::string& target, const std::filesystem::path& file) {
  return program_succeeds("xclip", {"-selection", "clipboard", "-t", target, "-i", file.string()});
}

}  // namespace quillory_testing
