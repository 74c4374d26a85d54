#include "testing/notification_double.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace quillory_testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
  </interface>
</node>)";

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

struct NotificationDouble::Impl {
  mutable std::mutex mu;  // guards calls, refuse, serial
  std::vector<Call> calls;
  bool refuse = false;
  std::uint32_t serial = 0;

  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      g_main_context_invoke(
          ctx,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // On the serving thread from here on.
  std::expected<void, std::string> serve_setup(const std::string& address) {
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    if (!conn) return std::unexpected("notification double: connect: " + take_error(err));
    static const GDBusInterfaceVTable vtable{&Impl::on_method, nullptr, nullptr, {}};
    if (g_dbus_connection_register_object(conn, kPath, info->interfaces[0], &vtable, this, nullptr, &err) == 0)
      return std::unexpected("notification double: register: " + take_error(err));
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (!reply) return std::unexpected("notification double: RequestName: " + take_error(err));
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code != 1) return std::unexpected("notification double: the service's name is taken");
    return {};
  }

  void serve_end() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      conn = nullptr;
    }
    while (g_main_context_pending(ctx)) g_main_context_iteration(ctx, FALSE);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (g_strcmp0(method, "Notify") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
      return;
    }
    const gchar* app_name = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  nullptr);
    std::uint32_t id = 0;
    {
      std::lock_guard lock(self->mu);
      if (self->refuse) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "refused by the test");
        return;
      }
      self->calls.push_back({app_name ? app_name : "", summary ? summary : "", body ? body : ""});
      id = ++self->serial;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  }
};

NotificationDouble::NotificationDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NotificationDouble::~NotificationDouble() = default;

std::expected<std::unique_ptr<NotificationDouble>, std::string> NotificationDouble::start(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  std::promise<std::expected<void, std::string>> ready;
  auto ready_f = ready.get_future();
  Impl* raw = impl.get();
  raw->thread = std::thread([raw, address, &ready] {
    g_main_context_push_thread_default(raw->ctx);
    auto setup = raw->serve_setup(address);
    const bool ok = setup.has_value();
    ready.set_value(std::move(setup));
    if (ok) g_main_loop_run(raw->loop);
    raw->serve_end();
    g_main_context_pop_thread_default(raw->ctx);
  });
  auto setup = ready_f.get();
  if (!setup) return std::unexpected(setup.error());
  return std::unique_ptr<NotificationDouble>(new NotificationDouble(std::move(impl)));
}

std::vector<NotificationDouble::Call> NotificationDouble::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

void NotificationDouble::set_refuse(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = on;
}

}  // namespace quillory_testing
