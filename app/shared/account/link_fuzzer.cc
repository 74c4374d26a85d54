// The account link's reading of a frame from the server: any text, with
// the queues of one connection and a stand-in app. Wake frames are left out:
// they send magic packets to the local network, and a fuzzer runs outside
// any private network namespace.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/shared/account/link.h"
#include "app/shared/state/state.h"
#include "base/rt/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link = quillory::account::link;
  namespace rt = quillory_base::rt;
  static rt::Runtime runtime{{.worker_threads = 1}};
  static quillory::account::Account account;
  static quillory::state::AppState state;
  auto [cmd_tx, cmd_rx] = rt::Channel<link::Command>::bounded(link::kCommands);
  auto [out_tx, out_rx] = rt::Channel<std::string>::bounded(link::kOutgoing);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto frame = quillory_base::json::parse(text);
      frame && frame->is_object() && frame->contains("type") && (*frame)["type"] == "wake")
    return 0;
  bool welcomed = false;
  const quillory::account::AppHandle app{.state = &state, .executor = runtime.executor(), .account = &account};
  link::handle(app, text, cmd_tx, out_tx, welcomed);
  while (auto f = out_rx.try_recv()) {
  }
  return 0;
}
