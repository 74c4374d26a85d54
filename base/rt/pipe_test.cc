#include "base/rt/pipe.h"

#include <numeric>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/rt/test_support.h"
#include "base/rt/task.h"

namespace quillory_base::rt {
namespace {

using test_support::RtTest;
using boost::system::error_code;

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<unsigned char>((i * 131 + i / 251) & 0xff));
  return v;
}

std::span<const std::byte> as_bytes(const char* s) { return std::as_bytes(std::span(s, std::strlen(s))); }

class PipeTest : public RtTest {};

TEST_P(PipeTest, BytesArriveExactlyThroughASmallBuffer) {
  auto [a, b] = DuplexPipe::make(runtime.executor(), 1000);
  const auto data = pattern(300'000);
  auto writer = spawn(runtime, [](PipeStream* a, const std::vector<std::byte>* data) -> asio::awaitable<bool> {
    bool ok = (co_await a->write_all(*data)).has_value();
    a->shutdown_write();
    co_return ok;
  }(&a, &data));
  auto got = run([](PipeStream* b) -> asio::awaitable<std::vector<std::byte>> {
    std::vector<std::byte> out;
    std::vector<std::byte> buf(777);  // odd size: reads straddle the ring's end
    for (;;) {
      auto n = co_await b->read_some(buf);
      if (!n) {
        EXPECT_EQ(n.error(), asio::error::eof);
        break;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
    co_return out;
  }(&b));
  EXPECT_EQ(run(writer.join()), true);
  EXPECT_EQ(got, data);
}

TEST_P(PipeTest, WriterWaitsForSpace) {
  auto [a, b] = DuplexPipe::make(runtime.executor(), 4);
  auto writer = spawn(runtime, [](PipeStream* a) -> asio::awaitable<bool> {
    co_return (co_await a->write_all(as_bytes("0123456789"))).has_value();
  }(&a));
  ASSERT_TRUE(test_support::eventually([&] { return b.available() == 4; }));
  test_support::let_tasks_settle();
  EXPECT_FALSE(writer.is_finished());
  EXPECT_EQ(b.available(), 4u);  // never more than the capacity in flight
  std::vector<std::byte> all(10);
  EXPECT_TRUE(run(b.read_exact(all)));
  EXPECT_EQ(run(writer.join()), true);
  EXPECT_EQ(std::memcmp(all.data(), "0123456789", 10), 0);
}

TEST_P(PipeTest, EofAfterShutdownWriteOnlyInThatDirection) {
  auto [a, b] = DuplexPipe::make(runtime.executor());
  ASSERT_TRUE(run(a.write_all(as_bytes("hi"))));
  a.shutdown_write();
  EXPECT_EQ(run(a.write_all(as_bytes("x"))), std::unexpected(error_code(asio::error::broken_pipe)));
  std::vector<std::byte> buf(8);
  EXPECT_EQ(run(b.read_some(buf)), 2u);
  EXPECT_EQ(run(b.read_some(buf)), std::unexpected(error_code(asio::error::eof)));
  // The other direction still works.
  ASSERT_TRUE(run(b.write_all(as_bytes("back"))));
  EXPECT_EQ(run(a.read_some(buf)), 4u);
}

TEST_P(PipeTest, CloseWakesThePeerAndFailsItsWrites) {
  auto [a, b] = DuplexPipe::make(runtime.executor());
  auto reader = spawn(runtime, [](PipeStream* b) -> asio::awaitable<std::expected<std::size_t, error_code>> {
    std::vector<std::byte> buf(8);
    co_return co_await b->read_some(buf);
  }(&b));
  test_support::let_tasks_settle();
  a.close();
  EXPECT_EQ(run(reader.join()).value(), std::unexpected(error_code(asio::error::eof)));
  EXPECT_EQ(run(b.write_all(as_bytes("x"))), std::unexpected(error_code(asio::error::broken_pipe)));
  EXPECT_FALSE(a.is_open());
  std::vector<std::byte> buf(1);
  EXPECT_EQ(run(a.read_some(buf)), std::unexpected(error_code(asio::error::bad_descriptor)));
}

TEST_P(PipeTest, DroppingAnEndClosesIt) {
  auto [a, b] = DuplexPipe::make(runtime.executor());
  ASSERT_TRUE(run(a.write_all(as_bytes("last"))));
  a = PipeStream();
  std::vector<std::byte> buf(4);
  EXPECT_TRUE(run(b.read_exact(buf)));  // data written before the close still arrives
  EXPECT_EQ(run(b.read_some(buf)), std::unexpected(error_code(asio::error::eof)));
}

TEST_P(PipeTest, CancelledReadTakesNothing) {
  auto [a, b] = DuplexPipe::make(runtime.executor());
  auto reader = spawn(runtime, [](PipeStream* b) -> asio::awaitable<void> {
    std::vector<std::byte> buf(8);
    (void)co_await b->read_some(buf);
  }(&b));
  test_support::let_tasks_settle();
  reader.cancel();
  EXPECT_EQ(run(reader.join()), std::unexpected(TaskError::Cancelled));
  ASSERT_TRUE(run(a.write_all(as_bytes("ok"))));
  std::vector<std::byte> buf(2);
  EXPECT_TRUE(run(b.read_exact(buf)));
}

TEST_P(PipeTest, WorksWithAsioComposedOperations) {
  auto [a, b] = DuplexPipe::make(runtime.executor(), 16);
  const auto data = pattern(5000);
  auto writer = spawn(runtime, [](PipeStream* a, const std::vector<std::byte>* data) -> asio::awaitable<std::size_t> {
    co_return co_await asio::async_write(*a, asio::buffer(*data), asio::use_awaitable);
  }(&a, &data));
  std::vector<std::byte> got(data.size());
  auto n = run([](PipeStream* b, std::vector<std::byte>* got) -> asio::awaitable<std::size_t> {
    co_return co_await asio::async_read(*b, asio::buffer(*got), asio::use_awaitable);
  }(&b, &got));
  EXPECT_EQ(n, data.size());
  EXPECT_EQ(run(writer.join()), data.size());
  EXPECT_EQ(got, data);
}

QUILLORY_RT_INSTANTIATE(PipeTest);

}  // namespace
}  // namespace quillory_base::rt
