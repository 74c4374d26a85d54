#include "testing/screencast_double.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/sys/sys.h"

namespace quillory_testing {

namespace {

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* kPortalSessionXml = R"(<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)";

constexpr const char* kMutterXml = R"(<node>
  <interface name="org.gnome.Mutter.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)";

constexpr const char* kMutterSessionXml = R"(<node>
  <interface name="org.gnome.Mutter.ScreenCast.Session">
    <method name="RecordVirtual"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"/>
    <method name="Stop"/>
  </interface>
</node>)";

constexpr const char* kDisplayConfigXml = R"xml(<node>
  <interface name="org.gnome.Mutter.DisplayConfig">
    <method name="GetResources">
      <arg type="u" direction="out"/><arg type="a(uxiiiiiuaua{sv})" direction="out"/>
      <arg type="a(uxiausauaua{sv})" direction="out"/><arg type="a(uxuudu)" direction="out"/>
      <arg type="i" direction="out"/><arg type="i" direction="out"/>
    </method>
    <method name="GetCrtcGamma">
      <arg type="u" direction="in"/><arg type="u" direction="in"/>
      <arg type="aq" direction="out"/><arg type="aq" direction="out"/><arg type="aq" direction="out"/>
    </method>
    <method name="SetCrtcGamma">
      <arg type="u" direction="in"/><arg type="u" direction="in"/>
      <arg type="aq" direction="in"/><arg type="aq" direction="in"/><arg type="aq" direction="in"/>
    </method>
  </interface>
</node>)xml";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "ScreencastDouble: %s\n", what.c_str());
  std::abort();
}

GDBusInterfaceInfo* parse_iface(const char* xml) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  if (!node) die(error->message);
  GDBusInterfaceInfo* iface = g_dbus_interface_info_ref(node->interfaces[0]);
  g_dbus_node_info_unref(node);
  return iface;
}

std::string sender_part(const gchar* sender) {
  std::string s = sender ? sender : "";
  if (!s.empty() && s[0] == ':') s.erase(0, 1);
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

std::string lookup_token(GVariant* options, const char* key) {
  const gchar* v = nullptr;
  if (options && g_variant_lookup(options, key, "&s", &v)) return v;
  return "t";
}

}  // namespace

struct ScreencastDouble::Impl {
  ScreencastScript script;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = nullptr;
  std::thread thread;
  GDBusInterfaceInfo* portal_iface = parse_iface(kPortalXml);
  GDBusInterfaceInfo* portal_session_iface = parse_iface(kPortalSessionXml);
  GDBusInterfaceInfo* mutter_iface = parse_iface(kMutterXml);
  GDBusInterfaceInfo* mutter_session_iface = parse_iface(kMutterSessionXml);
  GDBusInterfaceInfo* display_config_iface = parse_iface(kDisplayConfigXml);
  int failing_writes = 0;  // guarded by mu

  mutable std::mutex mu;  // guards script.portal.streams and the records below
  std::vector<std::string> calls;
  std::vector<std::map<std::string, std::string>> selects;
  std::string stream_path;
  std::vector<GDBusMethodInvocation*> held;  // silent calls, never answered
  std::size_t starts = 0;
  unsigned next_id = 0;

  void record(const gchar* method) {
    std::lock_guard lock(mu);
    calls.emplace_back(method);
  }

  void respond(const gchar* sender, const std::string& request, std::uint32_t code, GVariant* results) {
    g_dbus_connection_emit_signal(conn, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
  }

  static GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

  void hold(GDBusMethodInvocation* inv) {
    std::lock_guard lock(mu);
    held.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(inv)));
  }

  void portal_call(const gchar* sender, const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    record(method);
    const std::string base = std::string("/org/freedesktop/portal/desktop/request/") + sender_part(sender) + "/";
    if (g_str_equal(method, "CreateSession")) {
      GVariant* options = g_variant_get_child_value(params, 0);
      const std::string request = base + lookup_token(options, "handle_token");
      const std::string session = std::string("/org/freedesktop/portal/desktop/session/") + sender_part(sender) +
                                  "/" + lookup_token(options, "session_handle_token");
      g_variant_unref(options);
      static const GDBusInterfaceVTable vtable{&Impl::on_portal_session, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, session.c_str(), portal_session_iface, &vtable, this, nullptr, nullptr);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
      respond(sender, request, 0, g_variant_builder_end(&b));
    } else if (g_str_equal(method, "SelectSources")) {
      GVariant* options = g_variant_get_child_value(params, 1);
      std::map<std::string, std::string> seen;
      GVariantIter it;
      g_variant_iter_init(&it, options);
      const gchar* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        gchar* text = g_variant_print(value, FALSE);
        seen[key] = text;
        g_free(text);
        g_variant_unref(value);
      }
      const std::string request = base + lookup_token(options, "handle_token");
      g_variant_unref(options);
      {
        std::lock_guard lock(mu);
        selects.push_back(std::move(seen));
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
      respond(sender, request, 0, empty_results());
    } else if (g_str_equal(method, "Start")) {
      GVariant* options = g_variant_get_child_value(params, 2);
      const std::string request = base + lookup_token(options, "handle_token");
      g_variant_unref(options);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
      if (script.portal.start_pending) return;
      if (script.portal.start_response != 0) {
        respond(sender, request, script.portal.start_response, empty_results());
        return;
      }
      std::vector<std::uint32_t> nodes;
      {
        std::lock_guard lock(mu);
        nodes = script.portal.streams;
      }
      GVariantBuilder streams;
      g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
      for (std::uint32_t node : nodes)
        g_variant_builder_add(&streams, "(u@a{sv})", node, empty_results());
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "streams", g_variant_builder_end(&streams));
      std::optional<std::string> token;
      {
        std::lock_guard lock(mu);
        if (starts < script.portal.tokens.size()) token = script.portal.tokens[starts];
        ++starts;
      }
      if (token) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
      respond(sender, request, 0, g_variant_builder_end(&b));
    } else if (g_str_equal(method, "OpenPipeWireRemote")) {
      if (!script.portal.remote_fd) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", "no PipeWire here");
        return;
      }
      const int fd = script.portal.remote_fd();
      GUnixFDList* list = g_unix_fd_list_new();
      const gint index = g_unix_fd_list_append(list, fd, nullptr);
      ::close(fd);
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), list);
      g_object_unref(list);
    }
  }

  static void on_portal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<Impl*>(self)->portal_call(sender, method, params, inv);
  }

  static void on_portal_session(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant*, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->record(method);
    if (self->script.portal.close_silent) {
      self->hold(inv);
      return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* portal_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_str_equal(name, "AvailableSourceTypes")) return g_variant_new_uint32(self->script.portal.available_types);
    if (g_str_equal(name, "AvailableCursorModes")) return g_variant_new_uint32(7);
    return g_variant_new_uint32(5);
  }

  static void on_mutter(GDBusConnection* conn, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->record(method);
    std::string path;
    {
      std::lock_guard lock(self->mu);
      path = "/org/gnome/Mutter/ScreenCast/Session/u" + std::to_string(++self->next_id);
    }
    static const GDBusInterfaceVTable vtable{&Impl::on_mutter_session, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, path.c_str(), self->mutter_session_iface, &vtable, self, nullptr,
                                      nullptr);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
  }

  static void on_mutter_session(GDBusConnection* conn, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant*, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->record(method);
    if (g_str_equal(method, "RecordVirtual")) {
      std::string path;
      {
        std::lock_guard lock(self->mu);
        path = "/org/gnome/Mutter/ScreenCast/Stream/u" + std::to_string(++self->next_id);
        self->stream_path = path;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
    } else if (g_str_equal(method, "Start")) {
      g_dbus_method_invocation_return_value(inv, nullptr);
      std::string path;
      {
        std::lock_guard lock(self->mu);
        path = self->stream_path;
      }
      for (std::uint32_t node : self->script.mutter.stream_signals)
        g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
                                      "PipeWireStreamAdded", g_variant_new("(u)", node), nullptr);
    } else if (self->script.mutter.stop_silent) {
      self->hold(inv);
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  static std::vector<std::uint16_t> channel(GVariant* array) {
    gsize n = 0;
    const auto* v = static_cast<const std::uint16_t*>(g_variant_get_fixed_array(array, &n, sizeof(std::uint16_t)));
    return std::vector<std::uint16_t>(v, v + n);
  }
  static GVariant* channel_value(const std::vector<std::uint16_t>& c) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT16, c.data(), c.size(), sizeof(std::uint16_t));
  }

  // Under mu: the CRTC of a call, or the error it gets.
  FakeCrtc* crtc_for(std::uint32_t serial, std::uint32_t id, GDBusMethodInvocation* inv) {
    if (serial != script.display_config.serial) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "The requested configuration is based on stale information");
      return nullptr;
    }
    for (auto& c : script.display_config.crtcs)
      if (c.id == id) return &c;
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.InvalidArgs", "Invalid crtc id");
    return nullptr;
  }

  static void on_display_config(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->record(method);
    std::lock_guard lock(self->mu);
    auto& dc = self->script.display_config;
    if (g_str_equal(method, "GetResources")) {
      GVariantBuilder crtcs;
      g_variant_builder_init(&crtcs, G_VARIANT_TYPE("a(uxiiiiiuaua{sv})"));
      for (const auto& c : dc.crtcs)
        g_variant_builder_add(&crtcs, "(uxiiiiiu@au@a{sv})", c.id, static_cast<gint64>(c.id), 0, 0, 1280, 720, 0, 0u,
                              g_variant_new_array(G_VARIANT_TYPE_UINT32, nullptr, 0), empty_results());
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u@a(uxiiiiiuaua{sv})@a(uxiausauaua{sv})@a(uxuudu)ii)", dc.serial,
                             g_variant_builder_end(&crtcs),
                             g_variant_new_array(G_VARIANT_TYPE("(uxiausauaua{sv})"), nullptr, 0),
                             g_variant_new_array(G_VARIANT_TYPE("(uxuudu)"), nullptr, 0), 8192, 8192));
      return;
    }
    guint32 serial = 0, id = 0;
    g_variant_get_child(params, 0, "u", &serial);
    g_variant_get_child(params, 1, "u", &id);
    FakeCrtc* crtc = self->crtc_for(serial, id, inv);
    if (!crtc) return;
    if (g_str_equal(method, "GetCrtcGamma")) {
      if (crtc->refuse_gamma) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no gamma here");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@aq@aq@aq)", channel_value(crtc->red),
                                                               channel_value(crtc->green), channel_value(crtc->blue)));
      return;
    }
    if (self->failing_writes > 0) {
      --self->failing_writes;
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "the gamma was refused");
      return;
    }
    GVariant* red = g_variant_get_child_value(params, 2);
    GVariant* green = g_variant_get_child_value(params, 3);
    GVariant* blue = g_variant_get_child_value(params, 4);
    crtc->red = channel(red);
    crtc->green = channel(green);
    crtc->blue = channel(blue);
    for (GVariant* v : {red, green, blue}) g_variant_unref(v);
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  void own(const char* name) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!r) die(error->message);
    g_variant_unref(r);
  }

  void setup() {
    GError* error = nullptr;
    const auto address = quillory_base::sys::env("DBUS_SESSION_BUS_ADDRESS");
    if (!address) die("no DBUS_SESSION_BUS_ADDRESS");
    conn = g_dbus_connection_new_for_address_sync(
        std::string(*address).c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn) die(error->message);
    if (script.portal.present) {
      static const GDBusInterfaceVTable vtable{&Impl::on_portal, &Impl::portal_property, nullptr, {}};
      serve("/org/freedesktop/portal/desktop", portal_iface, vtable, "org.freedesktop.portal.Desktop");
    }
    if (script.mutter.present) {
      static const GDBusInterfaceVTable vtable{&Impl::on_mutter, nullptr, nullptr, {}};
      serve("/org/gnome/Mutter/ScreenCast", mutter_iface, vtable, "org.gnome.Mutter.ScreenCast");
    }
    if (script.display_config.present) {
      static const GDBusInterfaceVTable vtable{&Impl::on_display_config, nullptr, nullptr, {}};
      serve("/org/gnome/Mutter/DisplayConfig", display_config_iface, vtable, "org.gnome.Mutter.DisplayConfig");
    }
  }

  // Serves `iface` at `path` through `vtable`, then takes the bus name `name`.
  void serve(const char* path, GDBusInterfaceInfo* iface, const GDBusInterfaceVTable& vtable, const char* name) {
    GError* error = nullptr;
    if (!g_dbus_connection_register_object(conn, path, iface, &vtable, this, nullptr, &error)) die(error->message);
    own(name);
  }
};

ScreencastDouble::ScreencastDouble(ScreencastScript script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  std::promise<void> ready;
  auto done = ready.get_future();
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl, &ready] {
    g_main_context_push_thread_default(impl->ctx);
    impl->setup();
    ready.set_value();
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->ctx);
  });
  done.wait();
}

ScreencastDouble::~ScreencastDouble() {
  g_main_context_invoke(
      impl_->ctx,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  impl_->thread.join();
  for (auto* inv : impl_->held) g_object_unref(inv);
  g_dbus_connection_close_sync(impl_->conn, nullptr, nullptr);
  g_object_unref(impl_->conn);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->ctx);
  for (auto* iface : {impl_->portal_iface, impl_->portal_session_iface, impl_->mutter_iface,
                      impl_->mutter_session_iface, impl_->display_config_iface})
    g_dbus_interface_info_unref(iface);
}

std::vector<std::string> ScreencastDouble::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

std::size_t ScreencastDouble::count(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& c : impl_->calls) n += c == method;
  return n;
}

std::vector<std::map<std::string, std::string>> ScreencastDouble::select_options() const {
  std::lock_guard lock(impl_->mu);
  return impl_->selects;
}

std::string ScreencastDouble::mutter_stream_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stream_path;
}

void ScreencastDouble::set_portal_streams(std::vector<std::uint32_t> node_ids) {
  std::lock_guard lock(impl_->mu);
  impl_->script.portal.streams = std::move(node_ids);
}

void ScreencastDouble::emit_stream_added(const std::string& stream_path, std::uint32_t node_id) {
  g_dbus_connection_emit_signal(impl_->conn, nullptr, stream_path.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
                                "PipeWireStreamAdded", g_variant_new("(u)", node_id), nullptr);
  g_dbus_connection_flush_sync(impl_->conn, nullptr, nullptr);
}

std::vector<FakeCrtc> ScreencastDouble::crtcs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->script.display_config.crtcs;
}

void ScreencastDouble::plug_crtc(FakeCrtc crtc) {
  std::lock_guard lock(impl_->mu);
  impl_->script.display_config.crtcs.push_back(std::move(crtc));
  ++impl_->script.display_config.serial;
}

void ScreencastDouble::unplug_crtc(std::uint32_t id) {
  std::lock_guard lock(impl_->mu);
  std::erase_if(impl_->script.display_config.crtcs, [&](const FakeCrtc& c) { return c.id == id; });
  ++impl_->script.display_config.serial;
}

void ScreencastDouble::fail_gamma_writes(int n) {
  std::lock_guard lock(impl_->mu);
  impl_->failing_writes = n;
}

}  // namespace quillory_testing
