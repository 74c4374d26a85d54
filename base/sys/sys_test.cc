#include "base/sys/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace quillory_base::sys {
namespace {

TEST(SysError, TextsAreTheOperatingSystemsOwn) {
  for (int err : {ENOENT, EEXIST, EACCES, EISDIR, EINVAL, EPIPE, 0, 4095}) {
    const std::string want = std::strerror(err);  // copied: the next call may reuse its buffer
    EXPECT_EQ(errno_text(err), want) << err;
    EXPECT_EQ(os_error(err).message(), want) << err;
    EXPECT_EQ(os_error(err).category(), std::system_category());
  }
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error(EEXIST), std::errc::file_exists);
}

TEST(SysError, LastErrorIsErrnoOfTheFailedCall) {
  ASSERT_LT(::open("/nonexistent/quillory-sys-test", O_RDONLY | O_CLOEXEC), 0);
  const std::error_code ec = last_error();
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_EQ(ec.category(), std::system_category());
}

}  // namespace
}  // namespace quillory_base::sys
