#include "app/viewer/play/renderer_control.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/text/text.h"

namespace quillory::play::renderer_control {
namespace {

std::optional<bool> pace_of(state::Pacing p) {
  switch (p) {
    case state::Pacing::On: return true;
    case state::Pacing::Off: return false;
    case state::Pacing::Unset: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// One line in one write (a short pipe write is completed); errors dropped.
// SIGPIPE is held back on this thread for the write, and one that the write
// raised is taken off again, so a renderer that exited cannot end the app
// whatever the process does with the signal.
bool write_line(int fd, std::string_view line) {
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigpending(&pending);
  const bool pending_before = sigismember(&pending, SIGPIPE) == 1;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE && !pending_before) {
      const timespec now{};
      (void)sigtimedwait(&pipe_signal, nullptr, &now);
    }
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return rest.empty();
}

void seed(int fd, std::optional<bool> pace, const std::optional<std::string>& fit,
          const std::optional<state::ViewRect>& view_rect) {
  if (pace) write_line(fd, *pace ? "pace 1\n" : "pace 0\n");
  // A line break would end the line early and make the rest a control line
  // of its own; such a fit text is not sent.
  if (fit && fit->find_first_of("\r\n") == std::string::npos) write_line(fd, "fit " + *fit + "\n");
  if (view_rect) {
    write_line(fd, fmt::format("viewrect {} {} {} {}\n", view_rect->x, view_rect->y, view_rect->w, view_rect->h));
  }
}

void seed(RenderInput& input, const state::RenderSeed& s) {
  std::lock_guard lock(input.mu);
  if (!input.value || !*input.value) return;
  seed(input.value->get(), pace_of(s.pacing), s.fit_mode, s.view_rect);
}

void write_line(RenderInput& input, std::string_view line) {
  std::lock_guard lock(input.mu);
  if (!input.value || !*input.value) return;
  write_line(input.value->get(), line);
}

void reopen(int fd, bool parked_game, bool game, const std::filesystem::path& sdp) {
  if (parked_game != game) write_line(fd, game ? "mode game\n" : "mode remote\n");
  write_line(fd, "reopen " + sdp.string() + "\n");
  write_line(fd, "show\n");
}

void reopen(RenderInput& input, bool parked_game, bool game, const std::filesystem::path& sdp) {
  std::lock_guard lock(input.mu);
  if (!input.value || !*input.value) return;
  reopen(input.value->get(), parked_game, game, sdp);
}

bool pace_from_env(const std::optional<std::string>& value) {
  if (!value || !quillory_base::text::is_valid_utf8(*value)) return true;
  return *value == "true" || *value == "on" || *value == "1";
}

}  // namespace quillory::play::renderer_control
