// The desktop portal's Screenshot request over GDBus, and the file its answer
// names.

#include <fmt/format.h>
#include <gio/gio.h>

#include <boost/url/parse.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shared/process/grab.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::process {
namespace {

using PortalResult = std::expected<std::string, std::string>;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kRequestPrefix = "/org/freedesktop/portal/desktop/request/";
// Response codes of a portal request.
constexpr guint32 kResponseSuccess = 0;
constexpr guint32 kResponseCancelled = 1;

std::string take_error(GError* err) {
  if (err == nullptr) return "unknown D-Bus error";
  g_dbus_error_strip_remote_error(err);
  std::string text = err->message ? err->message : "unknown D-Bus error";
  g_error_free(err);
  return text;
}

// The object path on which the portal answers a request made with `token` by
// the connection named `unique` (":1.42" → ".../request/1_42/<token>").
std::string request_path(std::string_view unique, std::string_view token) {
  std::string sender(unique.starts_with(':') ? unique.substr(1) : unique);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}{}/{}", kRequestPrefix, sender, token);
}

// Responses that came before the Screenshot call's reply named the portal's
// connection; more than this many are not kept.
constexpr std::size_t kMaxEarlyResponses = 8;

// One request on its own bus connection, run on the thread of a PortalThread
// with `ctx` as its thread-default main context; every callback below runs
// there.
//
// Only a Response sent by the connection that answered the Screenshot call is
// taken: on the session bus any client may send us a signal that names the
// portal's request path, and the bus does not vouch for the sender of a
// signal addressed to us.
struct Exchange {
  struct Early {
    std::string sender, path;
    GVariant* params;  // owned
  };

  GDBusConnection* conn = nullptr;
  std::string handle;         // the request object's path the answer comes on
  guint subscription = 0;     // of the Response signal on `handle`
  bool call_pending = false;  // the Screenshot call has not completed yet
  std::string portal;         // unique name of the connection that answered the call
  std::vector<Early> early;   // Responses seen while the call was pending
  std::optional<PortalResult> result;

  ~Exchange() {
    for (auto& e : early) g_variant_unref(e.params);
  }

  void subscribe() {
    subscription = g_dbus_connection_signal_subscribe(conn, kPortalName, kRequestInterface, "Response",
                                                      handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                      &Exchange::on_response, this, nullptr);
  }
  void unsubscribe() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(conn, subscription);
    subscription = 0;
  }

  void take_response(GVariant* params) {
    if (result || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    if (code == kResponseSuccess) {
      const gchar* uri = nullptr;
      std::string value;
      if (g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) value = uri;
      result = PortalResult(std::move(value));
    } else if (code == kResponseCancelled) {
      result = std::unexpected(std::string("cancelled"));
    } else {
      result = std::unexpected(fmt::format("denied or failed (code {})", code));
    }
    g_variant_unref(results);
  }

  static void on_response(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                          const gchar*, GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    if (self->result || sender == nullptr || path == nullptr) return;
    if (self->call_pending) {
      if (self->early.size() < kMaxEarlyResponses)
        self->early.push_back({sender, path, g_variant_ref(params)});
      return;
    }
    if (self->portal == sender && self->handle == path) self->take_response(params);
  }

  static void on_reply(GObject* source, GAsyncResult* res, gpointer self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    self->call_pending = false;
    GError* err = nullptr;
    GDBusMessage* reply =
        g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), res, &err);
    if (reply == nullptr || g_dbus_message_to_gerror(reply, &err)) {
      const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      std::string text = take_error(err);
      if (!self->result && !cancelled) self->result = std::unexpected(std::move(text));
      if (reply != nullptr) g_object_unref(reply);
      return;
    }
    const gchar* sender = g_dbus_message_get_sender(reply);
    GVariant* body = g_dbus_message_get_body(reply);
    if (sender == nullptr || body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
      if (!self->result)
        self->result = std::unexpected(std::string("the portal's answer has an unexpected form"));
      g_object_unref(reply);
      return;
    }
    self->portal = sender;
    const gchar* path = nullptr;
    g_variant_get(body, "(&o)", &path);
    // A portal that predates handle tokens answers on a path of its own.
    if (self->handle != path) {
      self->unsubscribe();
      self->handle = path;
      self->subscribe();
    }
    g_object_unref(reply);
    for (auto& e : self->early)
      if (e.sender == self->portal && e.path == self->handle) self->take_response(e.params);
  }
};

GVariant* screenshot_args(const std::string& token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  return g_variant_new("(sa{sv})", "", &options);
}

// Runs the request until it is answered or `cancel` fires; on the calling
// thread, with `ctx` pushed as its thread-default context.
std::optional<PortalResult> run_exchange(GMainContext* ctx, GCancellable* cancel) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &err);
  if (address == nullptr) return PortalResult(std::unexpected(take_error(err)));
  // A connection of its own, so the exchange's signals are dispatched here
  // and nothing of it outlives the request.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancel, &err);
  g_free(address);
  if (conn == nullptr) return PortalResult(std::unexpected(take_error(err)));

  Exchange ex;
  ex.conn = conn;
  const std::string token = fmt::format("quillory{:016x}", quillory_core::fsutil::random_u64());
  const gchar* unique = g_dbus_connection_get_unique_name(conn);
  ex.handle = request_path(unique ? unique : "", token);
  // Subscribed before the call, so an answer that comes at once is not lost.
  ex.subscribe();
  ex.call_pending = true;
  // Sent as a message, so the reply tells which connection the portal is.
  GDBusMessage* call =
      g_dbus_message_new_method_call(kPortalName, kPortalPath, kScreenshotInterface, "Screenshot");
  g_dbus_message_set_body(call, screenshot_args(token));
  g_dbus_connection_send_message_with_reply(conn, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, cancel,
                                            &Exchange::on_reply, &ex);
  g_object_unref(call);
  // The call's callback refers to `ex`: it is waited for even after a cancel
  // (which makes it complete at once).
  while (ex.call_pending || (!ex.result && !g_cancellable_is_cancelled(cancel)))
    g_main_context_iteration(ctx, TRUE);

  if (!ex.result) {
    // Withdrawn: close the request so the portal takes its dialog away.
    g_dbus_connection_call(conn, kPortalName, ex.handle.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }
  ex.unsubscribe();
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
  return std::move(ex.result);
}

// The thread that carries one exchange. Dropping it cancels the exchange and
// joins the thread, which then closes its connection (a few local writes).
class PortalThread {
 public:
  explicit PortalThread(rt::OneshotSender<PortalResult> tx)
      : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
    auto sender =
        std::make_shared<rt::OneshotSender<PortalResult>>(std::move(tx));  // the thread's function is copied
    thread_ = rt::Thread("portal-shot", [ctx = ctx_, cancel = cancel_, sender] {
      g_main_context_push_thread_default(ctx);
      auto result = run_exchange(ctx, cancel);
      g_main_context_pop_thread_default(ctx);
      if (result) (void)sender->send(std::move(*result));
    });
  }
  ~PortalThread() {
    g_cancellable_cancel(cancel_);
    g_main_context_wakeup(ctx_);
    thread_.join();
    g_object_unref(cancel_);
    g_main_context_unref(ctx_);
  }
  PortalThread(const PortalThread&) = delete;
  PortalThread& operator=(const PortalThread&) = delete;

 private:
  GMainContext* ctx_;
  GCancellable* cancel_;
  rt::Thread thread_;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> portal_grab() {
  auto [tx, rx] = rt::Oneshot<PortalResult>::make();
  PortalThread exchange(std::move(tx));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(std::string("the request ended without an answer"));
  co_return std::move(*answer);
}

std::optional<std::filesystem::path> portal_file(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(uri.data(), uri.size()));
  if (!parsed) return std::nullopt;
  if (quillory_base::text::ascii_lower(std::string_view(parsed->scheme().data(), parsed->scheme().size())) !=
      "file")
    return std::nullopt;
  const std::string host = parsed->host();
  if (!host.empty() && quillory_base::text::ascii_lower(host) != "localhost") return std::nullopt;
  const std::string path = parsed->path();
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace quillory::process
