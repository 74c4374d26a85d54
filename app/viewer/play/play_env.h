#pragma once

// What a play's session loop needs of the running app: the shared state,
// UI events, and the features that own the side messages it does not handle
// itself (clipboard, drag and drop, share box, file browser, terminal,
// outgoing files, rotation, the remembered start bitrate). The app's own
// derives from AppPlayEnv; tests record the calls of a derived one.
//
//   class UiEnv final : public hold::AppPlayEnv { void emit(…) override; … };
//   env->emit("chat-msg", json::write(payload));
//
// The clipboard's transfer hooks default to "not mine" (AppPlayEnv asks the
// claim table of the plays' clipboard); the other feature hooks default to
// stand-ins that do nothing until the modules that own those features are
// built. Received files are saved into the
// directory given at construction (empty: the received-files folder).
//
// Thread-safety: every member may be called from any thread; none holds a
// lock of AppState when it returns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/shared/files/inbox.h"
#include "app/shared/state/state.h"
#include "base/rt/channel.h"
#include "core/service/data_msg.h"

namespace quillory::clipboard::client {
class Plays;
}
namespace quillory::dragdrop::client {
class Drags;
}
namespace quillory::sharebox {
class Service;
}

namespace quillory::play::hold {

namespace wire = quillory_core::service::wire;
using DataSender = quillory_base::rt::Sender<wire::DataMsg>;

// A clipboard pull waiting for a file transfer.
using ClipClaim = files::receive::Claim;

class PlayEnv {
 public:
  // A `spool` without budgets spools within those of `state` (spool_budgets).
  explicit PlayEnv(state::AppState& state, std::filesystem::path save_dir = {}, files::SpoolPlace spool = {})
      : state_(&state), save_dir_(std::move(save_dir)), spool_(std::move(spool)) {
    if (spool_.budgets == nullptr) spool_.budgets = &state.spool_budgets;
  }
  virtual ~PlayEnv() = default;

  state::AppState& state() { return *state_; }

  // A UI event with its JSON payload; a failed emission is dropped.
  virtual void emit(std::string_view name, std::string payload_json) = 0;

  // Clipboard: false holds an input event back (the paste gate).
  virtual bool clipboard_gate(std::uint64_t /*play*/, const wire::InputEvent& /*event*/) { return true; }
  virtual void clipboard_on_text(std::uint64_t /*play*/, const std::string& /*text*/) {}
  // ClipOffer, ClipGet, ClipDone.
  virtual void clipboard_on_msg(std::uint64_t /*play*/, const wire::DataMsg& /*m*/) {}
  // True when the transfer belongs to a clipboard pull (which then notes
  // the bytes received so far). Default: false.
  virtual bool clipboard_seen(std::uint32_t xfer, std::optional<std::uint64_t> bytes);
  // The pull of the play's session waiting for this transfer, taken; null
  // when none of this session waits. Default: null.
  virtual std::shared_ptr<ClipClaim> clipboard_claim(std::uint32_t xfer, const DataSender& tx);
  virtual void dragdrop_on_msg(std::uint64_t /*play*/, const wire::data::DragOffer& /*m*/) {}

  // Share box (viewer side), file browser, outgoing files.
  virtual void sharebox_on_msg(std::uint64_t /*play*/, const wire::DataMsg& /*m*/) {}
  virtual void sharebox_remove(std::uint64_t /*play*/) {}
  virtual void files_window_close(std::uint64_t /*play*/) {}
  // An acknowledgement or a resend request of one of this side's outgoing
  // transfers; `tx` is the play's data sender.
  virtual void file_ack(const DataSender& /*tx*/, const wire::data::FileAck& /*m*/) {}
  virtual boost::asio::awaitable<void> file_resend(DataSender tx, wire::data::FileResend m);
  // Where received files are saved (empty: the received-files folder) and
  // spooled (default: files::spool_dir()).
  const std::filesystem::path& save_dir() const { return save_dir_; }
  const files::SpoolPlace& spool() const { return spool_; }

  // Terminal windows of the play.
  virtual void terminal_on_msg(std::uint64_t /*play*/, const wire::DataMsg& /*m*/) {}
  virtual void terminal_close(std::uint64_t /*play*/) {}

  // The rotated statistics renderer of the play.
  virtual void apply_rotation(std::uint64_t /*play*/, std::uint32_t /*degrees*/) {}
  // The remembered start bitrate (adapt_memory::remember).
  virtual void remember_rate(std::string_view peer, std::uint32_t kbps);

 private:
  state::AppState* state_;
  std::filesystem::path save_dir_;
  files::SpoolPlace spool_;
};

// The running app's features of a play: the clipboard (clipboard::client::
// Plays: the paste gate and the host's clipboard messages), the host's answers to
// drag-outs (dragdrop::client), the share box
// (sharebox::Service, host = false) and the acknowledgements and resend requests of
// outgoing files (file_send). Its events go through the derived class's
// emit, which also carries the share box's and the clipboard's.
class AppPlayEnv : public PlayEnv {
 public:
  // `clipboard` holds the plays' clipboard state, `drags` their drag-outs
  // and `shareboxes` their share boxes; all outlive the env
  // (PlayContext::clipboard, ::drags, ::shareboxes). Without a clipboard the
  // gate lets every event through and the host's clipboard messages are
  // dropped (and no transfer is a clipboard pull's); without drags its drag
  // offers are, without share boxes its box messages.
  AppPlayEnv(state::AppState& state, clipboard::client::Plays* clipboard, dragdrop::client::Drags* drags,
             sharebox::Service* shareboxes, std::filesystem::path save_dir = {})
      : PlayEnv(state, std::move(save_dir)), clipboard_(clipboard), drags_(drags), shareboxes_(shareboxes) {}
  bool clipboard_gate(std::uint64_t play, const wire::InputEvent& event) override;
  void clipboard_on_text(std::uint64_t play, const std::string& text) override;
  void clipboard_on_msg(std::uint64_t play, const wire::DataMsg& m) override;
  // The claim table of the plays' clipboard (Plays::transfers).
  bool clipboard_seen(std::uint32_t xfer, std::optional<std::uint64_t> bytes) override;
  std::shared_ptr<ClipClaim> clipboard_claim(std::uint32_t xfer, const DataSender& tx) override;
  void dragdrop_on_msg(std::uint64_t play, const wire::data::DragOffer& m) override;
  void sharebox_on_msg(std::uint64_t play, const wire::DataMsg& m) override;
  void sharebox_remove(std::uint64_t play) override;
  void file_ack(const DataSender& tx, const wire::data::FileAck& m) override;
  boost::asio::awaitable<void> file_resend(DataSender tx, wire::data::FileResend m) override;

 private:
  clipboard::client::Plays* clipboard_;
  dragdrop::client::Drags* drags_;
  sharebox::Service* shareboxes_;
};

}  // namespace quillory::play::hold
