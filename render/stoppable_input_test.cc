#include "render/stoppable_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <istream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory_render {
namespace {

struct Pipe {
  proc::Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {proc::Fd(fds[0]), proc::Fd(fds[1])};
}

std::vector<std::string> lines_of(std::istream& in) {
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(StoppableInput, GivesTheLinesOfAStringStream) {
  const std::string long_line(3 * StoppableInput::kChunkBytes + 17, 'x');
  const std::string cases[] = {
      "",
      "mode remote",
      "mode remote\n",
      "hide\r\nshow\n\nhint engage\n",
      std::string("a\0b\nc", 5),
      long_line + "\n" + long_line,
      std::string(StoppableInput::kChunkBytes - 1, 'y') + "\nz\n",
  };
  for (const std::string& bytes : cases) {
    Pipe p = make_pipe();
    ASSERT_EQ(::write(p.write.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    p.write.reset();
    StoppableInput input(p.read.get(), std::stop_token{});
    std::istream in(&input);
    std::istringstream want(bytes);
    EXPECT_EQ(lines_of(in), lines_of(want)) << bytes.substr(0, 40);
  }
}

TEST(StoppableInput, StopEndsAReadThatIsWaitingForInput) {
  Pipe p = make_pipe();  // the write end stays open: no end of input
  std::promise<void> first_line;
  std::vector<std::string> got;
  rt::Thread reader("test-reader", [&](std::stop_token stop) {
    StoppableInput input(p.read.get(), stop);
    std::istream in(&input);
    for (std::string line; std::getline(in, line);) {
      got.push_back(line);
      if (got.size() == 1) first_line.set_value();
    }
  });
  ASSERT_EQ(::write(p.write.get(), "hide\n", 5), 5);
  first_line.get_future().wait();  // the reader now waits for the next line
  reader.request_stop();
  reader.join();
  EXPECT_EQ(got, std::vector<std::string>{"hide"});
}

TEST(StoppableInput, NothingIsReadAfterAStopOrFromAClosedDescriptor) {
  Pipe p = make_pipe();
  ASSERT_EQ(::write(p.write.get(), "hide\n", 5), 5);
  std::stop_source stopped;
  stopped.request_stop();
  StoppableInput after_stop(p.read.get(), stopped.get_token());
  std::istream in(&after_stop);
  EXPECT_TRUE(lines_of(in).empty());

  const int closed = p.read.release();
  ::close(closed);
  StoppableInput from_closed(closed, std::stop_token{});
  std::istream none(&from_closed);
  EXPECT_TRUE(lines_of(none).empty());
}

}  // namespace
}  // namespace quillory_render
