#include "testing/atspi_double.h"

#include <string_view>
#include <utility>

#include "testing/dbus_service.h"

namespace quillory_testing {

namespace {

constexpr std::string_view kServiceName = "org.a11y.Bus";
constexpr std::string_view kServicePath = "/org/a11y/bus";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

void send_answer(GDBusConnection* conn, GDBusMessage* call, GVariant* body, const std::string& error) {
  GDBusMessage* reply = error.empty() ? g_dbus_message_new_method_reply(call)
                                      : g_dbus_message_new_method_error_literal(call, error.c_str(), "scripted");
  if (error.empty() && body != nullptr) g_dbus_message_set_body(reply, body);
  g_dbus_connection_send_message(conn, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
}

}  // namespace

std::expected<std::unique_ptr<AtspiDouble>, std::string> AtspiDouble::start(const std::string& address) {
  auto conn = connect_and_own(address, std::string(kServiceName).c_str(), "accessibility double");
  if (!conn) return std::unexpected(conn.error());
  std::unique_ptr<AtspiDouble> self(new AtspiDouble());
  self->conn_ = *conn;
  self->name_ = g_dbus_connection_get_unique_name(self->conn_);
  self->address_ = address;
  self->filter_id_ = g_dbus_connection_add_filter(self->conn_, &AtspiDouble::filter, self.get(), nullptr);
  return self;
}

AtspiDouble::~AtspiDouble() {
  g_dbus_connection_remove_filter(conn_, filter_id_);
  {
    std::lock_guard lock(mu_);
    for (auto& [message, body] : held_) {
      g_object_unref(message);
      if (body != nullptr) g_variant_unref(body);
    }
    held_.clear();
  }
  g_dbus_connection_close_sync(conn_, nullptr, nullptr);
  g_object_unref(conn_);
}

void AtspiDouble::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void AtspiDouble::set_enabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
}

std::vector<AtspiDouble::Call> AtspiDouble::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void AtspiDouble::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void AtspiDouble::release_held() {
  std::vector<std::pair<GDBusMessage*, GVariant*>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& [message, body] : held) {
    send_answer(conn_, message, body, "");
    g_object_unref(message);
    if (body != nullptr) g_variant_unref(body);
  }
}

AtspiDouble::Answer AtspiDouble::answer(const Call& call) {
  Script script;
  {
    std::lock_guard lock(mu_);
    script = script_;
  }
  Answer a = script ? script(call) : fail(kUnknownMethod);
  if (call.path != kServicePath || a.error != kUnknownMethod) return a;
  if (a.body != nullptr) g_variant_unref(g_variant_ref_sink(a.body));
  std::lock_guard lock(mu_);
  if (call.member == "GetAddress") return reply(g_variant_new("(s)", address_.c_str()));
  if (call.iface == "org.freedesktop.DBus.Properties" && call.member == "Get" &&
      call.args == "('org.a11y.Status', 'IsEnabled')") {
    return reply(g_variant_new("(v)", g_variant_new_boolean(enabled_)));
  }
  if (call.iface == "org.freedesktop.DBus.Properties" && call.member == "Set" &&
      call.args.starts_with("('org.a11y.Status', 'IsEnabled', <")) {
    enabled_ = call.args.find("<true>") != std::string::npos;
    return {};
  }
  return fail(kUnknownMethod);
}

GDBusMessage* AtspiDouble::filter(GDBusConnection* conn, GDBusMessage* message, gboolean incoming, gpointer data) {
  auto* self = static_cast<AtspiDouble*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* dest = g_dbus_message_get_destination(message);
  if (dest == nullptr || (self->name_ != dest && kServiceName != dest)) return message;
  Call call;
  call.path = g_dbus_message_get_path(message) ? g_dbus_message_get_path(message) : "";
  call.iface = g_dbus_message_get_interface(message) ? g_dbus_message_get_interface(message) : "";
  call.member = g_dbus_message_get_member(message) ? g_dbus_message_get_member(message) : "";
  if (GVariant* body = g_dbus_message_get_body(message)) {
    gchar* printed = g_variant_print(body, FALSE);
    call.args = printed;
    g_free(printed);
  } else {
    call.args = "()";
  }
  {
    std::lock_guard lock(self->mu_);
    self->calls_.push_back(call);
  }
  Answer a = self->answer(call);
  GVariant* body = a.body != nullptr ? g_variant_ref_sink(a.body) : nullptr;
  if (a.hold) {
    std::lock_guard lock(self->mu_);
    self->held_.emplace_back(message, body);
    return nullptr;
  }
  send_answer(conn, message, body, a.error);
  if (body != nullptr) g_variant_unref(body);
  g_object_unref(message);
  return nullptr;
}

}  // namespace quillory_testing
