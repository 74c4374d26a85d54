#pragma once

// Desktop notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus): a title and a body,
// nothing else set.
//
//   if (auto shown = shell::notify("Desk is offline", "It is offline since 09:05."); !shown)
//     log->info("alerts: cannot show a notification (error: {})", shown.error());
//
// Blocking: one D-Bus call of at most kNotifyTimeout, on the caller's thread
// (any thread; GTK is not touched).

#include <chrono>
#include <expected>
#include <string>

namespace quillory::shell {

// How long the notification service may take to answer.
inline constexpr std::chrono::milliseconds kNotifyTimeout{5000};
// The name the notifications are shown under.
inline constexpr const char* kNotifyAppName = "Quillory";

// Shows one notification; the bus's or the service's error text otherwise
// (no session bus, no notification service, a refusal).
std::expected<void, std::string> notify(const std::string& title, const std::string& body);

}  // namespace quillory::shell
