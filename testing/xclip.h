#pragma once

// The CLIPBOARD selection of the test's X server as another client sees it,
// read with xclip (a test driver: scripts/install-deps installs it).
//
//   EXPECT_EQ(quillory_testing::xclip_out("UTF8_STRING"), "pasted");
//   EXPECT_EQ(quillory_testing::xclip_out("TARGETS"), "TARGETS\nUTF8_STRING\n…");
//
// Thread: any; the child runs on DISPLAY of this process.

#include <string>

#include "testing/ffprobe.h"

namespace quillory_testing {

// The selection converted to `target`; what xclip printed, empty when it
// could not convert.
inline std::string xclip_out(const std::string& target) {
  return program_output("xclip", {"-selection", "clipboard", "-o", "-t", target});
}

}  // namespace quillory_testing
