#include "base/sys/sys.h"

#include <fcntl.h>
#include <sys/resource.h>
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

// `size` bytes written into a pipe whose write end is then closed: the read end.
int pipe_holding(std::size_t size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const std::string bytes(size, 'q');
  const bool written = ::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fds[1]);
  if (written) return fds[0];
  ::close(fds[0]);
  return -1;
}

TEST(ReadToEnd, ReadsEverythingUpToTheBoundAndRefusesMore) {
  struct Case {
    std::size_t size, max;
    bool ok;
  } cases[] = {
      {0, 0, true},          {1, 1, true},        {4096, 4096, true}, {10000, 10000, true}, {10000, 65536, true},
      {1, 0, false},         {4097, 4096, false}, {10001, 10000, false},
  };
  for (const auto& c : cases) {
    const int fd = pipe_holding(c.size);
    ASSERT_GE(fd, 0);
    const auto got = read_to_end(fd, c.max);
    ::close(fd);
    if (c.ok) {
      EXPECT_EQ(got, std::string(c.size, 'q')) << c.size << " of at most " << c.max;
    } else {
      EXPECT_EQ(got, std::unexpected(os_error(EFBIG))) << c.size << " of at most " << c.max;
    }
  }
}

TEST(ReadToEnd, StartsWhereTheDescriptorStandsAndGivesTheReadsError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "headbody", 8), 8);
  ::close(fds[1]);
  char head[4];
  ASSERT_EQ(::read(fds[0], head, sizeof head), 4);
  EXPECT_EQ(read_to_end(fds[0], 100), "body");
  ::close(fds[0]);
  EXPECT_EQ(read_to_end(-1, 100), std::unexpected(os_error(EBADF)));
}

// From a soft limit below the hard one, and from one already at it: the soft
// limit ends at the hard one, which stays as it was.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, rlim_t{256}) << "a hard limit this low leaves nothing to raise";
  for (const rlim_t soft : {rlim_t{256}, saved.rlim_max}) {
    rlimit start = saved;
    start.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0) << soft;
    const auto raised = raise_descriptor_limit();
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(raised) << raised.error().message();
    EXPECT_EQ(*raised, saved.rlim_max) << soft;
    EXPECT_EQ(now.rlim_cur, saved.rlim_max) << soft;
    EXPECT_EQ(now.rlim_max, saved.rlim_max) << soft;
  }
}

}  // namespace
}  // namespace quillory_base::sys
