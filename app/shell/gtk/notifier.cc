#include "app/shell/gtk/notifier.h"

#include <gio/gio.h>

#include "base/text/text.h"

namespace quillory::shell {

namespace {

std::string take_error(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

}  // namespace

std::expected<void, std::string> notify(const std::string& title, const std::string& body) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) return std::unexpected(take_error(err));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  // (app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout): -1 lets the service choose.
  // D-Bus strings must be UTF-8.
  const std::string summary = quillory_base::text::from_utf8_lossy(title);
  const std::string text = quillory_base::text::from_utf8_lossy(body);
  GVariant* args = g_variant_new("(susssasa{sv}i)", kNotifyAppName, 0u, "", summary.c_str(), text.c_str(), &actions,
                                 &hints, -1);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kNotifyTimeout.count()),
                                                nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) return std::unexpected(take_error(err));
  g_variant_unref(reply);
  return {};
}

}  // namespace quillory::shell
