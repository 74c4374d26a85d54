// Feeds arbitrary frame sequences to one mux. The input is a series of
// records: a 2-byte little-endian length, then that many bytes of frame. The
// first byte after each record's frame (if any) says what the owner does with
// an Incoming: keep it, accept it, or refuse it. Everything the mux queues
// must be a well-formed frame.

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "proto/tunnel/mux.h"
#include "proto/wire.h"

namespace {

using namespace quillory_base::short_names;
using namespace quillory_proto::tunnel;

struct World {
  rt::ManualClock clock;  // before the runtime: sleepers die with the runtime
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .name = "fuzz"}};
};

World& world() {
  static World w;
  return w;
}

void check_queued(rt::Receiver<mux::FrameBytes>& q) {
  while (auto f = q.try_recv()) {
    if (!Frame::decode(*f)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = world();
  auto [m, out] = mux::Mux::create(w.runtime.executor(), w.clock, true, 8);
  std::vector<mux::Incoming> held;
  std::vector<mux::Stream> streams;
  size_t pos = 0;
  while (size - pos >= 2) {
    const size_t len = quillory_proto::wire::get_le16(&data[pos]);
    pos += 2;
    if (len > size - pos) break;
    auto in = m.on_frame(std::span<const uint8_t>(data + pos, len));
    pos += len;
    const uint8_t choice = pos < size ? data[pos++] : 0;
    if (in) {
      switch (choice % 3) {
        case 0: held.push_back(std::move(*in)); break;
        case 1: streams.push_back(std::move(*in).accept()); break;
        default: std::move(*in).refuse(choice); break;
      }
    }
    check_queued(out.control);
    check_queued(out.data);
    if (m.stream_count() > 8) std::abort();
  }
  held.clear();
  streams.clear();
  m.close();
  check_queued(out.control);
  return 0;
}
