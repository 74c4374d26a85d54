#pragma once

// The file handler of one hosted session: the FileBegin, FileChunk and
// FileEnd messages of its viewer go through a files::receive::Inbox, which
// acknowledges them, reports progress and saves finished files in the
// received-files folder ("file-recv", then "session" with "<name> · <n> B").
//
//   table.on_file = handlers::make_on_file({.state = &state, .sid = sid, .peer = peer, .outbox = outbox,
//                                           .emit = emit, .executor = ex, .clock = &clock});
//
// Routing: a message reaches the Inbox while host::can_files holds for the
// session, or while a clipboard pull of this same session expects its
// transfer id; otherwise it is dropped unread. On a session without the
// files right a transfer that ends unclaimed is dropped, never saved.
//
// Thread-safety: the handler runs on the session's receive loop, one message
// at a time; saves run on the blocking pool (see inbox.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/clipboard/xfer.h"
#include "app/shared/files/inbox.h"
#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::host::handlers {

using FileOutbox = quillory_base::rt::Sender<quillory_core::service::wire::DataMsg>;

// What the clipboard answers about a session's transfers (its pulls wait for
// some). Each empty hook answers "not mine".
struct ClipboardTransfers {
  // A pull waits for the id; it notes the bytes received so far.
  std::function<bool(std::uint32_t id, std::optional<std::uint64_t> bytes)> seen;
  // A pull of the session that feeds `outbox` waits for the id.
  std::function<bool(const FileOutbox& outbox, std::uint32_t id)> expects;
  // That pull, taken.
  std::function<std::shared_ptr<files::receive::Claim>(const FileOutbox& outbox, std::uint32_t id)> claim;
};

// The hooks of the claim table `slots` (the host's clipboard service's,
// clipboard::host::Service::transfers): what a hosted session uses. `slots`
// outlives every session handler made with them.
ClipboardTransfers clipboard_transfers(clipboard::xfer::Slots& slots);

struct FileSession {
  state::AppState* state = nullptr;
  std::uint64_t sid = 0;
  std::string peer;  // the viewer's display name, the "peer" of the events
  FileOutbox outbox;
  std::function<void(std::string_view name, std::string payload_json)> emit;
  boost::asio::any_io_executor executor;
  quillory_base::rt::Clock* clock = nullptr;
  ClipboardTransfers clipboard;
  std::filesystem::path save_dir;  // empty: the received-files folder
  files::SpoolPlace spool;
};

// The on_file slot of the session.
std::function<void(quillory_core::service::wire::DataMsg msg)> make_on_file(FileSession session);

}  // namespace quillory::host::handlers
