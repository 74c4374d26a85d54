#pragma once

// Reading a file a test program or its child wrote, whole; writing one, with
// chosen permission bits when asked; comparing two large ones without holding
// them.
//
//   EXPECT_NE(quillory_testing::slurp(dir.path() / "out.log").find("ready"), std::string::npos);
//   quillory_testing::put_file(dir.path() / "a.bin", bytes);
//   quillory_testing::put_file(dir.path() / "key", bytes, 0600);
//   EXPECT_EQ(quillory_testing::mode_of(dir.path() / "key"), 0600u);
//   EXPECT_TRUE(quillory_testing::same_contents(sent, saved));

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Writes `bytes` to `p`, replacing it; false when that fails, with the
// reason on stderr (a full disk under a loaded run reads differently from a
// missing folder).
inline bool put_file(const std::filesystem::path& p, std::string_view bytes) {
  errno = 0;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out.flush()) return true;
  const int err = errno;
  std::error_code ec;
  const auto space = std::filesystem::space(p.parent_path(), ec);
  std::fprintf(stderr, "put_file %s (%zu bytes): %s; %s\n", p.c_str(), bytes.size(),
               err ? std::strerror(err) : "failed", ec ? "free space unknown"
               : (std::to_string(space.available >> 20) + " MiB free there").c_str());
  return false;
}

// Writes `bytes` to `p`, replacing it, then gives it the permission bits
// `mode` (chmod: a link's target); false when either fails.
inline bool put_file(const std::filesystem::path& p, std::string_view bytes, mode_t mode) {
  const bool written = put_file(p, bytes);
  return ::chmod(p.c_str(), mode) == 0 && written;
}

// The permission bits of `p` itself (lstat: a link's own, not its target's);
// 0 when it is missing.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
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
