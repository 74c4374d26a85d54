#include "testing/screenshot_portal_double.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "testing/dbus_service.h"

namespace quillory_testing {
namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestPrefix = "/org/freedesktop/portal/desktop/request/";

constexpr const char* kScreenshotXml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* kRequestXml = R"(<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>)";

}  // namespace

struct ScreenshotPortalDouble::Impl {
  mutable std::mutex mu;  // guards next, calls, closed, requests
  Answer next;
  std::vector<Call> calls;
  std::vector<std::string> closed;
  std::map<std::string, guint> requests;  // open request objects by path
  unsigned serial = 0;                    // names requests made without a token
  std::string address;                    // of the bus

  GDBusConnection* conn = nullptr;  // the bus thread's
  GDBusNodeInfo* screenshot_info = g_dbus_node_info_new_for_xml(kScreenshotXml, nullptr);
  GDBusNodeInfo* request_info = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
  BusThread thread;  // last: it goes first, ending the serving before the rest

  ~Impl() {
    thread.stop();
    g_dbus_node_info_unref(screenshot_info);
    g_dbus_node_info_unref(request_info);
  }

  // On the bus thread from here on.
  std::expected<void, std::string> serve_setup(const std::string& address) {
    auto owned = connect_and_own(address, kName, "portal double");
    if (!owned) return std::unexpected(owned.error());
    conn = *owned;
    GError* err = nullptr;
    static const GDBusInterfaceVTable vtable{
        &Impl::on_screenshot_method, &Impl::on_get_property, nullptr, {}};
    if (g_dbus_connection_register_object(conn, kPath, screenshot_info->interfaces[0], &vtable, this, nullptr,
                                          &err) == 0)
      return std::unexpected("portal double: register: " + take_error(err));
    return {};
  }

  void serve_end() {
    {
      std::lock_guard lock(mu);
      for (auto& [path, id] : requests) g_dbus_connection_unregister_object(conn, id);
      requests.clear();
    }
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      conn = nullptr;
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer) {
    if (g_strcmp0(name, "version") == 0) return g_variant_new_uint32(1);
    return nullptr;
  }

  static void on_screenshot_method(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*,
                                   const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                                   gpointer self) {
    if (g_strcmp0(method, "Screenshot") != 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 "no such method");
      return;
    }
    static_cast<Impl*>(self)->screenshot(c, sender ? sender : "", params, inv);
  }

  void screenshot(GDBusConnection* c, const std::string& sender, GVariant* params,
                  GDBusMethodInvocation* inv) {
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&s@a{sv})", &parent, &options);
    Call call;
    call.parent_window = parent ? parent : "";
    const gchar* token = nullptr;
    if (g_variant_lookup(options, "handle_token", "&s", &token) && token) call.handle_token = token;
    gboolean b = FALSE;
    if (g_variant_lookup(options, "modal", "b", &b)) call.modal = b;
    if (g_variant_lookup(options, "interactive", "b", &b)) call.interactive = b;
    g_variant_unref(options);

    std::string unique = sender.starts_with(':') ? sender.substr(1) : sender;
    for (char& ch : unique)
      if (ch == '.') ch = '_';
    Answer answer;
    {
      std::lock_guard lock(mu);
      const std::string name = call.handle_token.empty() ? "t" + std::to_string(++serial) : call.handle_token;
      call.handle = std::string(kRequestPrefix) + unique + "/" + name;
      calls.push_back(call);
      answer = next;
    }
    static const GDBusInterfaceVTable request_vtable{&Impl::on_request_method, nullptr, nullptr, {}};
    const guint id = g_dbus_connection_register_object(c, call.handle.c_str(), request_info->interfaces[0],
                                                       &request_vtable, this, nullptr, nullptr);
    if (id != 0) {
      std::lock_guard lock(mu);
      requests[call.handle] = id;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", call.handle.c_str()));
    if (answer.silent) return;

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (answer.code == 0)
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(answer.uri.c_str()));
    g_dbus_connection_emit_signal(c, sender.c_str(), call.handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", answer.code, &results), nullptr);
    drop_request(c, call.handle);
  }

  void drop_request(GDBusConnection* c, const std::string& path) {
    guint id = 0;
    {
      std::lock_guard lock(mu);
      auto it = requests.find(path);
      if (it == requests.end()) return;
      id = it->second;
      requests.erase(it);
    }
    g_dbus_connection_unregister_object(c, id);
  }

  static void on_request_method(GDBusConnection* c, const gchar*, const gchar* path, const gchar*,
                                const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                                gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (g_strcmp0(method, "Close") == 0) {
      {
        std::lock_guard lock(self->mu);
        self->closed.emplace_back(path);
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
      self->drop_request(c, path);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
  }
};

ScreenshotPortalDouble::ScreenshotPortalDouble(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenshotPortalDouble::~ScreenshotPortalDouble() = default;

std::expected<std::unique_ptr<ScreenshotPortalDouble>, std::string> ScreenshotPortalDouble::start(
    const std::string& address) {
  auto impl = std::make_unique<Impl>();
  impl->address = address;
  Impl* raw = impl.get();
  auto setup = raw->thread.start([raw, address] { return raw->serve_setup(address); }, [raw] { raw->serve_end(); });
  if (!setup) return std::unexpected(setup.error());
  return std::unique_ptr<ScreenshotPortalDouble>(new ScreenshotPortalDouble(std::move(impl)));
}

void ScreenshotPortalDouble::answer(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->next = std::move(a);
}

std::vector<ScreenshotPortalDouble::Call> ScreenshotPortalDouble::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::vector<std::string> ScreenshotPortalDouble::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

std::expected<void, std::string> ScreenshotPortalDouble::forge_response(const std::string& handle,
                                                                        const std::string& uri) const {
  // ".../request/1_42/<token>" was made by ":1.42".
  const std::string rest = handle.substr(std::string_view(kRequestPrefix).size());
  std::string client = ":" + rest.substr(0, rest.find('/'));
  for (char& ch : client)
    if (ch == '_') ch = '.';
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(impl_->address.c_str(), flags, nullptr, nullptr, &err);
  if (!c) return std::unexpected("portal double: connect: " + take_error(err));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri.c_str()));
  const bool sent =
      g_dbus_connection_emit_signal(c, client.c_str(), handle.c_str(), "org.freedesktop.portal.Request",
                                    "Response", g_variant_new("(ua{sv})", 0u, &results), &err);
  std::expected<void, std::string> out;
  if (!sent) out = std::unexpected("portal double: emit: " + take_error(err));
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return out;
}

}  // namespace quillory_testing
