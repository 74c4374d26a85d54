#include "app/viewer/play/play_env.h"

#include "app/shared/file_send/send.h"
#include "app/shared/sharebox/sharebox.h"
#include "app/viewer/clipboard/client.h"
#include "app/viewer/dragdrop/client.h"
#include "app/viewer/play/adapt_memory.h"

namespace quillory::play::hold {

boost::asio::awaitable<void> PlayEnv::file_resend(DataSender, wire::data::FileResend) { co_return; }

void PlayEnv::remember_rate(std::string_view peer, std::uint32_t kbps) {
  adapt_memory::remember(state(), peer, kbps);
}

bool PlayEnv::clipboard_seen(std::uint32_t, std::optional<std::uint64_t>) { return false; }

std::shared_ptr<ClipClaim> PlayEnv::clipboard_claim(std::uint32_t, const DataSender&) { return nullptr; }

namespace {

// The share box's view of the play's environment: its events go out as the
// play's own. Used only for the length of one call.
sharebox::App box_app(PlayEnv& env) {
  return sharebox::App{.state = &env.state(), .emit = [e = &env](std::string_view name, std::string payload) {
                         e->emit(name, std::move(payload));
                       }};
}

}  // namespace

bool AppPlayEnv::clipboard_gate(std::uint64_t play, const wire::InputEvent& event) {
  return !clipboard_ || clipboard_->gate(play, event);
}

void AppPlayEnv::clipboard_on_text(std::uint64_t play, const std::string& text) {
  if (clipboard_) clipboard_->on_text(play, text);
}

bool AppPlayEnv::clipboard_seen(std::uint32_t xfer, std::optional<std::uint64_t> bytes) {
  return clipboard_ != nullptr && clipboard_->transfers().seen(xfer, bytes.value_or(0));
}

std::shared_ptr<ClipClaim> AppPlayEnv::clipboard_claim(std::uint32_t xfer, const DataSender& tx) {
  return clipboard_ != nullptr ? clipboard_->transfers().claim(tx, xfer) : nullptr;
}

// The host's messages raise their events at once, through this env.
void AppPlayEnv::clipboard_on_msg(std::uint64_t play, const wire::DataMsg& m) {
  if (!clipboard_) return;
  clipboard::client::App app{.state = &state(),
                             .emit = [e = this](std::string_view name, std::string payload) {
                               e->emit(name, std::move(payload));
                             },
                             .executor = {}};
  clipboard_->on_msg(app, play, m);
}

void AppPlayEnv::dragdrop_on_msg(std::uint64_t play, const wire::data::DragOffer& m) {
  if (drags_) drags_->on_msg(play, m);
}

void AppPlayEnv::sharebox_on_msg(std::uint64_t play, const wire::DataMsg& m) {
  if (shareboxes_) shareboxes_->on_msg(box_app(*this), /*host=*/false, play, m);
}

void AppPlayEnv::sharebox_remove(std::uint64_t play) {
  if (shareboxes_) shareboxes_->remove(box_app(*this), false, play);
}

void AppPlayEnv::file_ack(const DataSender& tx, const wire::data::FileAck& m) {
  state().file_sends.on_ack(tx, m.id, m.got, m.high, m.missing);
}

namespace {

// Holds the app's sends, which outlive the runtime, not the env: the task
// that runs it may outlive the play.
boost::asio::awaitable<void> answer_resend(file_send::Service* sends, DataSender tx,
                                           wire::data::FileResend m) {
  const bool answered = co_await sends->resend(std::move(tx), m.id, std::move(m.missing));
  (void)answered;
}

}  // namespace

boost::asio::awaitable<void> AppPlayEnv::file_resend(DataSender tx, wire::data::FileResend m) {
  return answer_resend(&state().file_sends, std::move(tx), std::move(m));
}

}  // namespace quillory::play::hold
