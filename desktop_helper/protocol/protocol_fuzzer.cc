// Arbitrary bytes as they would arrive on the service's socket: read through
// unix::recv as a request, then protocol::validate. Whatever reads must write
// back to a frame that reads as the same request, and validate must give the
// same answer for it.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/socket.h"
#include "desktop_helper/unix/stream_pair_test_support.h"

namespace protocol = quillory_desktop_helper::protocol;
namespace unix = quillory_desktop_helper::unix;

namespace {

// Far below the socket buffer, so the write below never blocks.
constexpr std::size_t kMaxInput = 16384;

using quillory_desktop_helper::testing::StreamPair;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  StreamPair p;
  if (size > 0 && ::send(p.a.get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
  ::shutdown(p.a.get(), SHUT_WR);  // the end of the bytes, not a wait for more
  auto req = unix::recv<protocol::Request>(p.b, std::chrono::milliseconds(100));
  if (!req) return 0;
  const bool valid = protocol::validate(*req);
  StreamPair q;
  if (!unix::send(q.a, *req)) return 0;  // a re-written text over 4096 bytes (escapes) is refused, not sent
  auto again = unix::recv<protocol::Request>(q.b, std::chrono::milliseconds(100));
  if (!again || !(*again == *req) || protocol::validate(*again) != valid) std::abort();
  return 0;
}
