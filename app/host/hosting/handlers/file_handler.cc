#include "app/host/hosting/handlers/file_handler.h"

#include <utility>
#include <variant>

#include "app/host/hosting/policy.h"
#include "base/overload.h"

namespace quillory::host::handlers {
namespace {

namespace data = quillory_core::service::wire::data;
using quillory_base::Overload;
using quillory_core::service::wire::DataMsg;

std::optional<std::uint32_t> transfer_id(const DataMsg& m) {
  if (auto* b = std::get_if<data::FileBegin>(&m)) return b->id;
  if (auto* c = std::get_if<data::FileChunk>(&m)) return c->id;
  if (auto* e = std::get_if<data::FileEnd>(&m)) return e->id;
  return std::nullopt;
}

files::receive::InboxEnv inbox_env(const FileSession& s) {
  files::receive::InboxEnv env{
      .peer = s.peer,
      .emit = s.emit,
      .offer = [outbox = s.outbox](DataMsg m) mutable { (void)outbox.try_send(std::move(m)); },
      .clipboard_seen = s.clipboard.seen,
      .clipboard_claim = {},
      .may_save = [state = s.state, sid = s.sid] { return can_files(*state, sid); },
      .announce_begin = false,
      .session_sid = s.sid,
      .save_dir = s.save_dir,
      .spool = s.spool,
      .saves = &s.state->saves,
      .limits = {},
      .executor = s.executor,
      .clock = s.clock,
  };
  if (s.clipboard.claim) {
    env.clipboard_claim = [claim = s.clipboard.claim, outbox = s.outbox](std::uint32_t id) {
      return claim(outbox, id);
    };
  }
  return env;
}

}  // namespace

ClipboardTransfers clipboard_transfers(clipboard::xfer::Slots& slots) {
  return ClipboardTransfers{
      .seen = [slots = &slots](std::uint32_t id, std::optional<std::uint64_t> bytes) {
        return slots->seen(id, bytes.value_or(0));
      },
      .expects = [slots = &slots](const FileOutbox& outbox,
                                  std::uint32_t id) { return slots->expects(outbox, id); },
      .claim = [slots = &slots](const FileOutbox& outbox,
                                std::uint32_t id) -> std::shared_ptr<files::receive::Claim> {
        return slots->claim(outbox, id);
      },
  };
}

std::function<void(DataMsg msg)> make_on_file(FileSession session) {
  auto inbox = std::make_shared<files::receive::Inbox>(inbox_env(session));
  return [inbox, s = std::move(session)](DataMsg msg) {
    const auto id = transfer_id(msg);
    if (!id) return;
    const bool expected = s.clipboard.expects && s.clipboard.expects(s.outbox, *id);
    if (!expected && !can_files(*s.state, s.sid)) return;
    std::visit(Overload{
                   [&](data::FileBegin& m) { inbox->on_begin(m); },
                   [&](data::FileChunk& m) { inbox->on_chunk(std::move(m)); },
                   [&](data::FileEnd& m) { inbox->on_end(m); },
                   [](auto&) {},
               },
               static_cast<DataMsg::variant&>(msg));
  };
}

}  // namespace quillory::host::handlers
