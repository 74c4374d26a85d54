#include "core/capture/screencast.h"

#include <array>
#include <cstdio>
#include <functional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include "base/log/log.h"
#include "core/dbus/bus.h"
#include "base/rt/channel.h"
#include "base/rt/recv_within.h"
#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory_core::capture {

namespace {

using dbus::Reply;
using dbus::Subscription;
using dbus::VariantPtr;
using dbus::call;
using dbus::subscribe;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_core::capture");
  return log;
}

constexpr const char* kMutterName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kMutterPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kMutterIface = "org.gnome.Mutter.ScreenCast";
constexpr const char* kMutterSessionIface = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kMutterStreamIface = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalIface = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";
constexpr std::uint32_t kTypesMonitorOrWindow = 3;
constexpr std::uint32_t kTypeVirtual = 4;
constexpr std::uint32_t kCursorEmbedded = 2;     // portal: drawn into the frames
constexpr std::uint32_t kPersistWhileRunning = 1;  // portal: until the application exits

std::string fresh_token() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("quillory_{:016x}", gen());
}

// The object path of a portal request made by this connection with `token`.
std::string request_path(const BusHandle& bus, std::string_view token) {
  std::string sender = dbus::unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

std::expected<void, std::string> check_response(std::uint32_t code) {
  if (code == 0) return {};
  if (code == 1) return std::unexpected(std::string("the screen sharing dialog was cancelled"));
  return std::unexpected(fmt::format("the screen sharing request ended (response {})", code));
}

// One portal request: subscribe to its Response, make the call (whose
// options get the fresh handle_token) and wait for the response's results.
boost::asio::awaitable<std::expected<VariantPtr, std::string>> portal_request(
    const BusHandle& bus, const char* method, const std::function<GVariant*(const std::string& token)>& make_args) {
  const std::string token = fresh_token();
  auto sub = co_await subscribe(bus, kPortalName, kRequestIface, "Response", request_path(bus, token));
  auto sent = co_await call(bus, kPortalName, kPortalPath, kPortalIface, method, make_args(token));
  if (!sent) co_return std::unexpected(sent.error());
  auto response = co_await sub.rx().recv();
  if (!response) co_return std::unexpected(fmt::format("the portal's {} request ended without a response", method));
  if (!g_variant_is_of_type(response->get(), G_VARIANT_TYPE("(ua{sv})")))
    co_return std::unexpected(fmt::format("the portal's {} response is malformed", method));
  guint32 code = 0;
  GVariant* results = nullptr;
  g_variant_get(response->get(), "(u@a{sv})", &code, &results);
  VariantPtr owned(results);
  if (auto ok = check_response(code); !ok) co_return std::unexpected(ok.error());
  co_return owned;
}

boost::asio::awaitable<std::expected<VariantPtr, std::string>> get_property(const BusHandle& bus, const char* dest,
                                                                            const char* path, const char* iface,
                                                                            const char* name) {
  auto reply = co_await call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", iface, name));
  if (!reply) co_return std::unexpected(reply.error());
  if (!g_variant_is_of_type(reply->body.get(), G_VARIANT_TYPE("(v)")))
    co_return std::unexpected(fmt::format("the property {} is malformed", name));
  GVariant* value = nullptr;
  g_variant_get(reply->body.get(), "(v)", &value);
  co_return VariantPtr(value);
}

// Calls a Mutter screen-cast method whose reply is one object path: that path.
boost::asio::awaitable<std::expected<std::string, std::string>> call_for_path(const BusHandle& bus,
                                                                             std::string path,
                                                                             const char* iface,
                                                                             const char* method,
                                                                             GVariant* args) {
  auto reply = co_await call(bus, kMutterName, std::move(path), iface, method, args);
  if (!reply) co_return std::unexpected(reply.error());
  if (!g_variant_is_of_type(reply->body.get(), G_VARIANT_TYPE("(o)")))
    co_return std::unexpected(fmt::format("Mutter's {} reply is malformed", method));
  const gchar* object_path = nullptr;
  g_variant_get(reply->body.get(), "(&o)", &object_path);
  co_return std::string(object_path);
}

// Ends a portal session on the desktop side: Close, waiting at most `limit`.
boost::asio::awaitable<void> close_portal_session(BusHandle bus, std::string path, rt::Clock& clock) {
  auto closing = call(bus, kPortalName, path, kSessionIface, "Close", nullptr);
  (void)co_await rt::timeout(clock, Source::kCloseReplyLimit, std::move(closing));
}

boost::asio::awaitable<void> stop_mutter_session(BusHandle bus, std::string path, rt::Clock& clock) {
  auto stopping = call(bus, kMutterName, path, kMutterSessionIface, "Stop", nullptr);
  (void)co_await rt::timeout(clock, Source::kCloseReplyLimit, std::move(stopping));
}

void spawn_detached(const BusHandle& bus, boost::asio::awaitable<void> op, std::string_view name) {
  // Left to the runtime: the close is what a dropped Source or guard leaves
  // behind, so nothing of theirs outlives it, and it holds the bus it closes
  // on, so the connection cannot keep it either. kCloseReplyLimit bounds it.
  rt::spawn(bus->executor, std::move(op), name).detach();
}

bool can_detach(const BusHandle& bus) { return bus && bus->executor && rt::on_runtime_worker(); }

}  // namespace

Source Source::mutter(MutterSession session) { return Source(std::move(session), -1); }
Source Source::portal(PortalSession session, int pipewire_fd) { return Source(std::move(session), pipewire_fd); }

Source::Source(Source&& other) noexcept : session_(std::move(other.session_)), fd_(std::exchange(other.fd_, -1)) {}
Source& Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    session_ = std::move(other.session_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
Source::~Source() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> Source::pipewire_fd() const {
  if (fd_ < 0) return std::nullopt;
  return fd_;
}

boost::asio::awaitable<void> Source::close(rt::Clock& clock) && {
  Source self = std::move(*this);  // released when this frame ends, whatever the reply
  if (auto* m = std::get_if<MutterSession>(&self.session_)) {
    if (m->bus) co_await stop_mutter_session(m->bus, m->session_path, clock);
  } else if (auto* p = std::get_if<PortalSession>(&self.session_)) {
    if (p->bus) co_await close_portal_session(p->bus, p->session_path, clock);
  }
}

boost::asio::awaitable<void> Source::close() && { co_await std::move(*this).close(rt::system_clock()); }

void Source::close_later() && {
  const BusHandle& bus = std::visit([](auto& s) -> const BusHandle& { return s.bus; }, session_);
  if (!can_detach(bus)) {
    Source dropped = std::move(*this);
    return;
  }
  BusHandle keep = bus;
  spawn_detached(keep, std::move(*this).close(), "screencast close");
}

SessionCloseGuard::~SessionCloseGuard() {
  if (source_) std::move(*source_).close_later();
}

PortalGuard::~PortalGuard() {
  if (!session_ || !can_detach(session_->bus)) return;
  BusHandle bus = session_->bus;
  spawn_detached(bus, close_portal_session(bus, std::move(session_->session_path), rt::system_clock()),
                 "portal close");
}

boost::asio::awaitable<std::expected<Opened, std::string>> open_mutter_virtual(rt::Clock& clock) {
  auto bus = co_await dbus::connect_session();
  if (!bus) co_return std::unexpected(bus.error());
  auto session = co_await call_for_path(*bus, kMutterPath, kMutterIface, "CreateSession",
                                        g_variant_new_parsed("(@a{sv} {},)"));
  if (!session) co_return std::unexpected(session.error());
  SessionCloseGuard guard(Source::mutter({*session, *bus}));

  auto stream_path = co_await call_for_path(*bus, *session, kMutterSessionIface, "RecordVirtual",
                                            g_variant_new_parsed("({'cursor-mode': <uint32 1>},)"));
  if (!stream_path) co_return std::unexpected(stream_path.error());

  auto sub = co_await subscribe(*bus, kMutterName, kMutterStreamIface, "PipeWireStreamAdded", *stream_path);
  auto started = co_await call(*bus, kMutterName, *session, kMutterSessionIface, "Start", nullptr);
  if (!started) co_return std::unexpected(started.error());
  if (g_variant_n_children(started->body.get()) != 0)
    co_return std::unexpected(std::string("Mutter's Start reply is not empty"));

  auto signal = co_await rt::recv_within(clock, kMutterStreamLimit, sub.rx());
  if (!signal) co_return std::unexpected(std::string("Mutter sent no PipeWire stream"));
  if (!*signal) co_return std::unexpected(std::string("the Mutter stream closed"));
  GVariant* body = (*signal)->get();
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(u)")))
    co_return std::unexpected(
        fmt::format("PipeWireStreamAdded carries {}, not one uint32", g_variant_get_type_string(body)));
  guint32 node_id = 0;
  g_variant_get(body, "(u)", &node_id);
  logger()->info("Mutter ScreenCast: virtual monitor node_id={}", node_id);
  co_return Opened{.source = std::move(*guard.take()), .node_id = node_id};
}

boost::asio::awaitable<std::expected<Opened, std::string>> open_mutter_virtual() {
  co_return co_await open_mutter_virtual(rt::system_clock());
}

namespace {

GVariant* select_sources_args(const std::string& session, std::uint32_t types,
                              const std::optional<std::string>& restore_token, const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorEmbedded));
  g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistWhileRunning));
  if (restore_token)
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore_token->c_str()));
  return g_variant_new("(oa{sv})", session.c_str(), &options);
}

GVariant* token_only(const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return g_variant_builder_end(&options);
}

std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
  const gchar* value = nullptr;
  if (!g_variant_lookup(dict, key, "&s", &value)) return std::nullopt;
  return std::string(value);
}

// The node id of the first stream of a Start response.
std::optional<std::uint32_t> first_stream(GVariant* results) {
  VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) return std::nullopt;
  guint32 node = 0;
  VariantPtr first(g_variant_get_child_value(streams.get(), 0));
  g_variant_get_child(first.get(), 0, "u", &node);
  return node;
}

}  // namespace

boost::asio::awaitable<std::expected<Opened, std::string>> open_portal(std::optional<std::string> restore_token,
                                                                       bool virtual_screen) {
  const std::optional<std::string> token_in = std::move(restore_token);
  auto bus = co_await dbus::connect_session();
  if (!bus) co_return std::unexpected(bus.error());
  auto version = co_await get_property(*bus, kPortalName, kPortalPath, kPortalIface, "version");
  if (!version) co_return std::unexpected(version.error());

  std::uint32_t types = kTypesMonitorOrWindow;
  if (virtual_screen) {
    auto available = co_await get_property(*bus, kPortalName, kPortalPath, kPortalIface, "AvailableSourceTypes");
    if (!available) co_return std::unexpected(available.error());
    const bool has_virtual = g_variant_is_of_type(available->get(), G_VARIANT_TYPE_UINT32) &&
                             (g_variant_get_uint32(available->get()) & kTypeVirtual) != 0;
    if (!has_virtual) co_return std::unexpected(std::string("the ScreenCast portal of this desktop has no virtual screens"));
    types = kTypeVirtual;
  }

  auto created = co_await portal_request(*bus, "CreateSession", [](const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(fresh_token().c_str()));
    return g_variant_new("(a{sv})", &options);
  });
  if (!created) co_return std::unexpected(created.error());
  auto session = lookup_string(created->get(), "session_handle");
  if (!session) co_return std::unexpected(std::string("the portal's CreateSession response has no session"));
  PortalGuard guard(PortalSession{*session, *bus});

  auto selected = co_await portal_request(*bus, "SelectSources", [&](const std::string& token) {
    return select_sources_args(*session, types, token_in, token);
  });
  if (!selected) co_return std::unexpected(selected.error());

  auto started = co_await portal_request(*bus, "Start", [&](const std::string& token) {
    return g_variant_new("(os@a{sv})", session->c_str(), "", token_only(token));
  });
  if (!started) co_return std::unexpected(started.error());
  const auto node = first_stream(started->get());
  if (!node) co_return std::unexpected(std::string("portal returned no screencast stream"));
  auto token_out = lookup_string(started->get(), "restore_token");

  auto remote = co_await call(*bus, kPortalName, kPortalPath, kPortalIface, "OpenPipeWireRemote",
                              g_variant_new_parsed("(%o, @a{sv} {})", session->c_str()));
  if (!remote) co_return std::unexpected(remote.error());
  gint32 handle = -1;
  if (g_variant_is_of_type(remote->body.get(), G_VARIANT_TYPE("(h)")))
    g_variant_get(remote->body.get(), "(h)", &handle);
  if (handle < 0 || static_cast<std::size_t>(handle) >= remote->fds.size()) {
    for (int fd : remote->fds) ::close(fd);
    co_return std::unexpected(std::string("the portal's OpenPipeWireRemote reply has no descriptor"));
  }
  const int fd = remote->fds[static_cast<std::size_t>(handle)];
  for (std::size_t i = 0; i < remote->fds.size(); ++i)
    if (static_cast<gint32>(i) != handle) ::close(remote->fds[i]);
  auto taken = guard.take();
  co_return Opened{.source = Source::portal(std::move(*taken), fd), .node_id = *node, .restore_token = token_out};
}

}  // namespace quillory_core::capture
