#pragma once

// A fresh directory for one test, removed with everything in it when dropped.
//
//   quillory_testing::TempDir dir;
//   write(dir.path() / "config.json");

#include <filesystem>

namespace quillory_testing {

class TempDir {
 public:
  TempDir();  // under $TMPDIR (else /tmp); aborts the test program if it cannot be made
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillory_testing
