#pragma once

// Reading a file a test program or its child wrote, whole; writing one;
// comparing two large ones without holding them.
//
//   EXPECT_NE(quillory_testing::slurp(dir.path() / "out.log").find("ready"), std::string::npos);
//   quillory_testing::put_file(dir.path() / "a.bin", bytes);
//   EXPECT_TRUE(quillory_testing::same_contents(sent, saved));

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillory_testing {

// The bytes of `p`; empty if it is missing or cannot be read (a log not yet
// written reads as empty, so callers can poll it).
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes `bytes` to `p`, replacing it; false when that fails.
inline bool put_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// True when both files can be read and hold the same bytes; read in blocks.
inline bool same_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    if (x.gcount() == 0 || !x) return !y || y.peek() == std::char_traits<char>::eof();
  }
}

}  // namespace quillory_testing
