#pragma once

// Links of the URL scheme `quillory`: "quillory://connect/<device id>" asks to
// connect to a device, "quillory://j/<link id>#<secret>" (or "?s=<secret>")
// to join a shared session link. A link arrives as the only argument of a
// fresh start or, from a second launch, over the show socket. Valid links are
// kept as the app's one pending link (a Pending its owners keep), which the
// web UI takes with `deep_link_take` after the event "deep-link" told it
// there is one.
//
//   auto parsed = deep_link::parse("quillory://connect/123456789");  // DeepLink{Connect, "123456789"}
//   deep_link::deliver(deep_link::app_effects(app, pending, reveal_main), raw, "second-launch");
//   json::Value link = pending.take();  // the link once, then null
//
// Link texts, ids and secrets are never logged.
// Thread-safety: everything here may be called from any thread; the pending
// link is guarded by its own mutex, held only to swap the value.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::shell {
class App;
}

namespace quillory::deep_link {

// Longer raw texts are refused before any parsing: no real link comes near it.
inline constexpr std::size_t kMaxLinkBytes = 256;
inline constexpr std::size_t kLinkIdLength = 22;
inline constexpr std::size_t kRelayIdLength = 9;
inline constexpr std::size_t kMinSecret = 16;
inline constexpr std::size_t kMaxSecret = 128;

enum class Kind { Join, Connect };

struct DeepLink {
  Kind kind = Kind::Connect;
  std::string id;
  std::optional<std::string> secret;  // join links only
  bool operator==(const DeepLink&) const = default;
};

constexpr auto json_shape(json::Tag<Kind>) {
  return json::names("Kind", json::name(Kind::Join, "join"), json::name(Kind::Connect, "connect"));
}
// Written as {"kind":…,"id":…[,"secret":…]}.
constexpr auto json_shape(json::Tag<DeepLink>) {
  return json::record("DeepLink", json::req("kind", &DeepLink::kind), json::req("id", &DeepLink::id),
                      json::def("secret", &DeepLink::secret).skip_if_default());
}

// Why a link was refused; the name goes into the log.
enum class Reject { TooLong, NotQuillory, UnknownRoute, BadId, BadSecret, Extra };
std::string_view reject_name(Reject r);

// 22 ASCII letters, digits, '-' or '_'.
bool is_link_id(std::string_view s);
// 9 ASCII digits.
bool is_relay_id(std::string_view s);
// 16 to 128 ASCII letters, digits, '-' or '_'.
bool is_secret(std::string_view s);

// Validates a raw link: longer than kMaxLinkBytes refuses with TooLong, then
// white space at both ends is trimmed, the scheme is matched without regard to
// ASCII case and the route ("j" or "connect", lower case) exactly.
std::expected<DeepLink, Reject> parse(std::string_view raw);

// The launch link: the single argument after the program name when it begins
// (after leading white space) with "quillory:" in any ASCII case, returned
// unchanged; nothing with no or several arguments.
std::optional<std::string> from_args(const std::vector<std::string>& args);
// The arguments of this process (program name first), read from the kernel.
std::vector<std::string> process_args();

// The link of a show-socket message "open <link>\n": the rest after "open "
// with trailing line feeds removed. Nothing for other messages ("show"), an
// empty rest or bytes that are not UTF-8.
std::optional<std::string> link_of_message(std::string_view bytes);

// The one pending link of an app: a delivered link replaces it, the web UI
// takes it once.
class Pending {
 public:
  void put(DeepLink link);
  // Takes the pending link out: its JSON object, or null when there is none.
  json::Value take();
  // The same as a typed value.
  std::optional<DeepLink> take_link();

 private:
  std::mutex mu_;
  std::optional<DeepLink> link_;  // guarded by mu_
};

// Where an accepted link is stored and what it does besides. Any may be
// empty; without `pending` the link is only logged.
struct Effects {
  std::function<void()> reveal_main;     // bring the main window forward
  std::function<void()> emit_deep_link;  // tell the web UI ("deep-link", no payload)
  Pending* pending = nullptr;            // outlives every delivery
};

// Effects on the running app: the link goes to `pending`; `reveal` runs on
// the GTK main thread (posted, not awaited); the event goes to every window.
// `app` must outlive its loop.
Effects app_effects(shell::App& app, Pending& pending, std::function<void(shell::App&)> reveal);

// Validates `raw` and, when valid, logs "deep link received" (source, kind),
// replaces the pending link, reveals the main window unless `source` is
// "launch", and emits the event after the lock is released. A refused link
// only logs "deep link ignored" (source, reason, len).
void deliver(const Effects& effects, std::string_view raw, std::string_view source);

// Start-up: delivers the launch link in `args` with the source "launch", then
// registers the scheme with the desktop when APPIMAGE is set (any value) or
// QUILLORY_DEEP_LINK_REGISTER is "1"; a failed registration only warns.
void init(const Effects& effects, const std::vector<std::string>& args);

// Declares this program (or the image in APPIMAGE) as the desktop's handler
// of quillory:// links: a desktop entry in the user's applications folder,
// made the default handler through xdg-mime. Fails with the reason.
std::expected<void, std::string> register_scheme();

}  // namespace quillory::deep_link
