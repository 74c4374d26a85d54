#pragma once

// The host's approval window and the viewer's password prompt. Both questions
// are answered asynchronously: the asking code registers a one-shot reply
// channel under a fresh prompt id in AppState, tells the UI, and waits; the UI
// answers with respond_request or submit_password (commands.h).
//
//   auto guard = auth::open_approval_window(app, open_count, id, peer, "wait");
//   …                                  // the race of the admission code
//   guard.reset();                     // slot given back, window closed
//
//   auto [req, rx] = auth::open_pw_prompt(app, state.password_prompts_mu, state.password_prompts,
//                                         state.next_password_prompt_id, "desk");
//   auto pw = co_await rx.recv();      // optional text, or an error when cancelled
//
// Thread-safety: every function may be called from any thread; window
// requests go to the GTK main thread (open waits for the window to be built,
// closing does not wait).

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shared/auth/viewer_claim.h"
#include "app/shell/gtk/shell.h"
#include "base/rt/counted_mutex.h"
#include "base/rt/sync.h"

namespace quillory::auth {

// "approve-" followed by the prompt id in decimal.
std::string approval_label(std::uint64_t id);

// The page text of a peer label: its digits when, without white space, it is
// exactly nine ASCII digits (a device id shown in groups), else the label.
std::string approval_peer_text(std::string_view peer);

// The approval page's start script: window.__APPROVE__={"id":…,"peer":"…","pw":"…"};
// with a claim, also "name" and "device" after "pw". Written by the JSON codec,
// with U+2028 and U+2029 escaped as well, so that no label or claimed name can
// end the string or the statement.
std::string approval_start_script(std::uint64_t id, std::string_view peer, std::string_view mode,
                                  const ViewerClaim* claim = nullptr);

// One open approval window's slot in a count of open windows (its owner's,
// which must outlive the guard). Dropping it gives the slot back (the count
// saturates at 0) and closes the window when it still exists.
class PopupSlotGuard {
 public:
  PopupSlotGuard(shell::App& app, std::atomic<std::uint64_t>& count, std::uint64_t id)
      : app_(&app), count_(&count), id_(id) {}
  PopupSlotGuard(PopupSlotGuard&& o) noexcept
      : app_(std::exchange(o.app_, nullptr)), count_(o.count_), id_(o.id_) {}
  PopupSlotGuard& operator=(PopupSlotGuard&&) = delete;
  PopupSlotGuard(const PopupSlotGuard&) = delete;
  ~PopupSlotGuard();
  std::uint64_t id() const { return id_; }

 private:
  shell::App* app_;
  std::atomic<std::uint64_t>* count_;
  std::uint64_t id_;
};

// Opens the window "approve-<id>" (400 × 300, the app's index.html, titled by
// title.approve) with the start script above, takes a slot of `open_count`
// (changed only atomically and never below 0; it must outlive the guard) and
// asks for the user's attention. Nothing (warning logged, no slot taken) when
// the window cannot be built.
std::optional<PopupSlotGuard> open_approval_window(shell::App& app, std::atomic<std::uint64_t>& open_count,
                                                   std::uint64_t id, std::string_view peer, std::string_view mode,
                                                   const ViewerClaim* claim = nullptr);

// Asks the window "approve-<id>" to close as its close button would; nothing
// when it is gone. Does not wait.
void close_approval_window(shell::App& app, std::uint64_t id);

using PasswordReply = std::optional<std::string>;
using PasswordPrompts = std::map<std::uint64_t, quillory_base::rt::OneshotSender<PasswordReply>>;

// Takes an id from `next_id`, registers the reply sender under it (an older
// one there is dropped) and emits auth-prompt {req, peer}; an emit failure is
// ignored. Removing the id from `prompts` cancels the prompt.
std::pair<std::uint64_t, quillory_base::rt::OneshotReceiver<PasswordReply>> open_pw_prompt(
    shell::App& app, quillory_base::rt::CountedMutex& mu, PasswordPrompts& prompts,
    std::atomic<std::uint64_t>& next_id, std::string_view peer);

}  // namespace quillory::auth
