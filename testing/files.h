#pragma once

// Reading a file a test program or its child wrote, whole.
//
//   EXPECT_NE(quillory_testing::slurp(dir.path() / "out.log").find("ready"), std::string::npos);

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillory_testing {

// The bytes of `p`; empty if it is missing or cannot be read (a log not yet
// written reads as empty, so callers can poll it).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quillory_testing
