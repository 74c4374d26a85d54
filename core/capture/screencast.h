#pragma once

// Screen-cast sessions on a Wayland desktop over D-Bus: the desktop portal's
// ScreenCast interface (the desktop's sharing dialog, or a virtual screen it
// makes), or Mutter's own ScreenCast service (a virtual monitor). Either gives
// a Source and the PipeWire node id to read.
//
//   auto opened = co_await capture::open_portal(token, false);
//   if (!opened) return fail(opened.error());
//   capture::SessionCloseGuard guard(std::move(opened->source));
//   ...
//   co_await std::move(*guard.take()).close();   // Stop / Close on the bus, then the descriptor
//
// The bus is reached through core/dbus, so no runtime worker ever blocks on
// it. The handshakes and close() run inside a runtime task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "core/dbus/bus.h"

namespace quillory_core::capture {

// A session-bus connection of our own (not the shared singleton), so a
// session's end releases it.
using BusHandle = dbus::Bus;

struct MutterSession {
  std::string session_path;
  BusHandle bus;
};

struct PortalSession {
  std::string session_path;
  BusHandle bus;
};

// One open screen-cast session. Dropping it releases the bus connection and
// closes the PipeWire descriptor but sends nothing; close() ends it on the
// desktop side first.
class Source {
 public:
  // How long close() waits for the desktop's reply to Stop / Close: a
  // vanished or hung desktop service must not hang the end of a session.
  static constexpr std::chrono::seconds kCloseReplyLimit{5};

  static Source mutter(MutterSession session);
  // Takes ownership of `pipewire_fd`.
  static Source portal(PortalSession session, int pipewire_fd);

  Source(Source&& other) noexcept;
  Source& operator=(Source&& other) noexcept;
  ~Source();

  bool is_portal() const { return std::holds_alternative<PortalSession>(session_); }
  // The PipeWire remote descriptor (portal sessions only; still owned here).
  std::optional<int> pipewire_fd() const;

  // Mutter: Stop on the session; portal: Close on the session, then the
  // descriptor is closed. Waits at most kCloseReplyLimit on `clock` for the
  // reply and ignores its outcome; everything is released in either case.
  boost::asio::awaitable<void> close(quillory_base::rt::Clock& clock) &&;
  boost::asio::awaitable<void> close() &&;
  // Inside a runtime: starts close() as a detached task and returns at once.
  // Elsewhere: drops the source (nothing is sent).
  void close_later() &&;

 private:
  Source(std::variant<MutterSession, PortalSession> session, int fd) : session_(std::move(session)), fd_(fd) {}
  std::variant<MutterSession, PortalSession> session_;
  int fd_ = -1;
};

// Holds a source while a start is under way; dropped while still holding it,
// it passes the source to close_later().
class SessionCloseGuard {
 public:
  SessionCloseGuard() = default;
  explicit SessionCloseGuard(Source source) : source_(std::move(source)) {}
  SessionCloseGuard(SessionCloseGuard&&) noexcept = default;
  SessionCloseGuard& operator=(SessionCloseGuard&&) = delete;
  ~SessionCloseGuard();
  Source* get() { return source_ ? &*source_ : nullptr; }
  std::optional<Source> take() { return std::exchange(source_, std::nullopt); }

 private:
  std::optional<Source> source_;
};

// Holds a portal session between CreateSession and a successful handshake;
// dropped while still holding it, it starts the session's Close as a detached
// task (inside a runtime; elsewhere it only releases the handle).
class PortalGuard {
 public:
  PortalGuard() = default;
  explicit PortalGuard(PortalSession session) : session_(std::move(session)) {}
  PortalGuard(PortalGuard&&) noexcept = default;
  PortalGuard& operator=(PortalGuard&&) = delete;
  ~PortalGuard();
  std::optional<PortalSession> take() { return std::exchange(session_, std::nullopt); }

 private:
  std::optional<PortalSession> session_;
};

struct Opened {
  Source source;
  std::uint32_t node_id = 0;
  std::optional<std::string> restore_token{};  // portal only: the token of this session's Start
};

// How long the Mutter handshake waits for the stream's node after Start.
inline constexpr std::chrono::seconds kMutterStreamLimit{5};

// Mutter's virtual monitor: CreateSession, RecordVirtual (cursor drawn into
// the frames), Start, then the first PipeWireStreamAdded within
// kMutterStreamLimit on `clock`. Errors: the D-Bus error of a call, "Mutter
// sent no PipeWire stream", "the Mutter stream closed", or the signal's
// decoding error. A failure after CreateSession stops the session.
boost::asio::awaitable<std::expected<Opened, std::string>> open_mutter_virtual(quillory_base::rt::Clock& clock);
boost::asio::awaitable<std::expected<Opened, std::string>> open_mutter_virtual();

// The portal's ScreenCast: source types 3 (monitor or window, the user picks),
// or 4 (a virtual screen) when `virtual_screen`; the restore token lets the
// portal skip its dialog. Waits as long as the dialog stays open. Errors: the
// proxy's or a call's error, "the ScreenCast portal of this desktop has no
// virtual screens" (before any session), a cancelled or otherwise ended
// dialog, "portal returned no screencast stream". A failure after
// CreateSession closes the session. The returned token is this session's own
// (none when the portal gave none).
boost::asio::awaitable<std::expected<Opened, std::string>> open_portal(std::optional<std::string> restore_token,
                                                                       bool virtual_screen);

}  // namespace quillory_core::capture
