#include "testing/notification_double.h"

#include <gio/gio.h>

#include <mutex>
#include <utility>

#include "testing/dbus_service.h"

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

}  // namespace

struct NotificationDouble::Impl {
  mutable std::mutex mu;  // guards calls, refuse, serial
  std::vector<Call> calls;
  bool refuse = false;
  std::uint32_t serial = 0;

  GDBusConnection* conn = nullptr;  // the bus thread's
  std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> info{g_dbus_node_info_new_for_xml(kXml, nullptr),
                                                                        &g_dbus_node_info_unref};
  BusThread thread;  // last: it goes first, ending the serving before the rest

  // On the bus thread.
  std::expected<void, std::string> serve_setup(const std::string& address) {
    auto owned = connect_and_own(address, kName, "notification double");
    if (!owned) return std::unexpected(owned.error());
    conn = *owned;
    GError* err = nullptr;
    static const GDBusInterfaceVTable vtable{&Impl::on_method, nullptr, nullptr, {}};
    if (g_dbus_connection_register_object(conn, kPath, info->interfaces[0], &vtable, this, nullptr, &err) == 0)
      return std::unexpected("notification double: register: " + take_error(err));
    return {};
  }

  void serve_end() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      conn = nullptr;
    }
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
  Impl* raw = impl.get();
  auto setup = raw->thread.start([raw, address] { return raw->serve_setup(address); }, [raw] { raw->serve_end(); });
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
