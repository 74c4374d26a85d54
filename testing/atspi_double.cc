#include "testing/atspi_double.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "testing/dbus_service.h"
#include "testing/locked.h"

namespace quillory_testing {

namespace {

constexpr std::string_view kServiceName = "org.a11y.Bus";
constexpr std::string_view kRegistryName = "org.a11y.atspi.Registry";
constexpr std::string_view kServicePath = "/org/a11y/bus";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kNullPath = "/org/a11y/atspi/null";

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
  GError* err = nullptr;
  GVariant* taken = g_dbus_connection_call_sync(
      self->conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", std::string(kRegistryName).c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &err);
  if (taken == nullptr) return std::unexpected("accessibility double: registry name: " + take_error(err));
  g_variant_unref(taken);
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

void AtspiDouble::set_script(Script script) { set_locked(mu_, script_, std::move(script)); }

void AtspiDouble::set_objects(std::map<std::string, Object> objects) {
  set_locked(mu_, objects_, std::move(objects));
}

void AtspiDouble::set_enabled(bool on) { set_locked(mu_, enabled_, on); }

std::vector<AtspiDouble::Call> AtspiDouble::calls() const { return copy_locked(mu_, calls_); }

std::size_t AtspiDouble::count(std::string_view member, std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.member == member && (path.empty() || c.path == path);
  }));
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
  Answer a = script ? script(call) : pass();
  if (a.pass) a = from_objects(call);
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

AtspiDouble::Answer AtspiDouble::from_objects(const Call& call) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(call.path);
  if (it == objects_.end()) {
    return fail(call.path == kServicePath ? kUnknownMethod : "org.freedesktop.DBus.Error.UnknownObject");
  }
  const Object& o = it->second;  // SetTextContents changes it through `it`
  const std::string& m = call.member;
  if (m == "GetRole") return reply(g_variant_new("(u)", o.role));
  if (m == "GetRoleName") return reply(g_variant_new("(s)", o.role_name.c_str()));
  if (m == "GetState") {
    const guint32 words[] = {static_cast<guint32>(o.state), static_cast<guint32>(o.state >> 32)};
    return reply(g_variant_new("(@au)", g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words, 2, 4)));
  }
  if (m == "GetExtents") return reply(g_variant_new("((iiii))", o.x, o.y, o.w, o.h));
  if (m == "GetChildren") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(so)"));
    for (const auto& path : o.children) g_variant_builder_add(&b, "(so)", name_.c_str(), path.c_str());
    return reply(g_variant_new("(a(so))", &b));
  }
  if (m == "GetActions") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sss)"));
    for (const auto& a : o.actions) g_variant_builder_add(&b, "(sss)", a.c_str(), "", "");
    return reply(g_variant_new("(a(sss))", &b));
  }
  if (m == "GetInterfaces") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : o.interfaces) g_variant_builder_add(&b, "s", i.c_str());
    return reply(g_variant_new("(as)", &b));
  }
  if (m == "GetAttributes") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [k, v] : o.attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
    return reply(g_variant_new("(a{ss})", &b));
  }
  if (m == "GetText" && o.text) {
    gint32 start = 0, end = 0;
    if (sscanf(call.args.c_str(), "(%d, %d)", &start, &end) != 2) return fail("org.freedesktop.DBus.Error.InvalidArgs");
    const std::string t = o.text->substr(0, static_cast<std::size_t>(std::max(end, 0)));
    return reply(g_variant_new("(s)", t.c_str()));
  }
  if (m == "GetAll" && call.args == "('org.a11y.atspi.Accessible',)") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "Name", g_variant_new_string(o.name.c_str()));
    g_variant_builder_add(&b, "{sv}", "Description", g_variant_new_string(o.description.c_str()));
    g_variant_builder_add(&b, "{sv}", "ChildCount", g_variant_new_int32(static_cast<gint32>(o.children.size())));
    return reply(g_variant_new("(a{sv})", &b));
  }
  if (m == "Get" && call.args == "('org.a11y.atspi.Text', 'CharacterCount')" && o.text) {
    return reply(g_variant_new("(v)", g_variant_new_int32(static_cast<gint32>(o.text->size()))));
  }
  if (m == "Get" && call.args == "('org.a11y.atspi.Value', 'CurrentValue')" && o.value) {
    return reply(g_variant_new("(v)", g_variant_new_double(*o.value)));
  }
  if (m == "Get" && call.args == "('org.a11y.atspi.Accessible', 'Parent')") {
    std::string parent(kNullPath);
    for (const auto& [path, other] : objects_) {
      if (std::find(other.children.begin(), other.children.end(), call.path) != other.children.end()) parent = path;
    }
    return reply(g_variant_new("(v)", g_variant_new("(so)", name_.c_str(), parent.c_str())));
  }
  if (m == "GetAccessibleAtPoint") {
    // Like a toolkit that answers with its direct child only.
    gint32 x = 0, y = 0;
    guint32 type = 0;
    if (sscanf(call.args.c_str(), "(%d, %d, %u)", &x, &y, &type) != 3) {
      return fail("org.freedesktop.DBus.Error.InvalidArgs");
    }
    std::string hit(kNullPath);
    for (const auto& path : o.children) {
      auto child = objects_.find(path);
      if (child == objects_.end()) continue;
      const Object& c = child->second;
      if (x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h) {
        hit = path;
        break;
      }
    }
    return reply(g_variant_new("((so))", name_.c_str(), hit.c_str()));
  }
  if (m == "DoAction") return reply(g_variant_new("(b)", TRUE));
  if (m == "SetTextContents" && o.text) {
    const gchar* t = nullptr;
    GVariant* parsed = g_variant_parse(G_VARIANT_TYPE("(s)"), call.args.c_str(), nullptr, nullptr, nullptr);
    if (parsed == nullptr) return fail("org.freedesktop.DBus.Error.InvalidArgs");
    g_variant_get(parsed, "(&s)", &t);
    it->second.text = t;
    g_variant_unref(parsed);
    return reply(g_variant_new("(b)", TRUE));
  }
  return fail(kUnknownMethod);
}

GDBusMessage* AtspiDouble::filter(GDBusConnection* conn, GDBusMessage* message, gboolean incoming, gpointer data) {
  auto* self = static_cast<AtspiDouble*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* dest = g_dbus_message_get_destination(message);
  if (dest == nullptr || (self->name_ != dest && kServiceName != dest && kRegistryName != dest)) return message;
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

std::expected<std::unique_ptr<AtspiSession>, std::string> AtspiSession::start() {
  auto bus = DbusSession::start();
  if (!bus) return std::unexpected(bus.error());
  std::unique_ptr<AtspiSession> self(new AtspiSession(std::move(*bus)));
  auto a11y = AtspiDouble::start(self->bus_.address());
  if (!a11y) return std::unexpected(a11y.error());
  self->a11y_ = std::move(*a11y);
  return self;
}

}  // namespace quillory_testing
