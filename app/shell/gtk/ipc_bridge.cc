#include "app/shell/gtk/ipc_bridge.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

#include "app/shell/gtk/main_thread.h"
#include "app/shell/gtk/shell.h"
#include "base/json/json.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// What runs in the page for each event: the payload is handed over as an
// argument (and parsed there), never spliced into the script text.
constexpr const char kDeliverBody[] =
    "const f = window.__QUILLORY_EVENT__;"
    "if (typeof f === 'function') f(name, JSON.parse(payload), payload);";

std::string not_found(const std::string& cmd) { return "Command " + cmd + " not found"; }

std::string envelope(std::string_view member, const nlohmann::json& value) {
  std::string out = "{\"";
  out += member;
  out += "\":";
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '}';
  return out;
}

bool is_external_scheme(std::string_view uri) {
  using quillory_base::text::starts_with_ascii_nocase;
  return starts_with_ascii_nocase(uri, "http://") || starts_with_ascii_nocase(uri, "https://") ||
         starts_with_ascii_nocase(uri, "mailto:");
}

// A byte body as it crosses from the page: an array of integers 0-255, or a
// Uint8Array, which arrives as an object keyed "0", "1", … in order.
std::optional<std::vector<std::uint8_t>> byte_body(const nlohmann::json& v) {
  std::vector<std::uint8_t> out;
  auto take = [&out](const nlohmann::json& b) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return false;
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    return true;
  };
  if (v.is_array()) {
    for (const auto& b : v) {
      if (!take(b)) return std::nullopt;
    }
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto it = v.find(std::to_string(i));
    if (it == v.end() || !take(*it)) return std::nullopt;
  }
  return out;
}

// The message of a call: JSON text {"cmd":…,"args":…}, or an object
// {cmd, bytes} with a byte body.
std::optional<std::pair<std::string, IpcPayload>> read_message(JSCValue* value) {
  IpcPayload payload;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = json::parse(text != nullptr ? std::string_view(text) : std::string_view());
    g_free(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string()) return std::nullopt;
    auto args = parsed->find("args");
    if (args != parsed->end()) payload.value = std::move(*args);
    return std::pair{cmd->get<std::string>(), std::move(payload)};
  }
  if (!jsc_value_is_object(value)) return std::nullopt;
  JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
  JSCValue* bytes = jsc_value_object_get_property(value, "bytes");
  std::optional<std::pair<std::string, IpcPayload>> out;
  char* body = jsc_value_is_string(cmd) && jsc_value_is_object(bytes) ? jsc_value_to_json(bytes, 0) : nullptr;
  if (body != nullptr) {
    auto parsed = json::parse(body);
    g_free(body);
    std::optional<std::vector<std::uint8_t>> data;
    if (parsed) data = byte_body(*parsed);
    if (data) {
      char* name = jsc_value_to_string(cmd);
      payload.is_bytes = true;
      payload.bytes = std::move(*data);
      out = std::pair{std::string(name), std::move(payload)};
      g_free(name);
    }
  }
  g_object_unref(cmd);
  g_object_unref(bytes);
  return out;
}

const nlohmann::json* member(const IpcPayload& p, const char* key) {
  if (p.is_bytes || !p.value.is_object()) return nullptr;
  auto it = p.value.find(key);
  return it == p.value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const IpcPayload& p, const char* key) {
  const nlohmann::json* v = member(p, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// ---- IpcReply ---------------------------------------------------------------

struct IpcReply::State {
  std::shared_ptr<MainThread> main_thread;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // Main thread only.
  void complete(const std::string& text) {
    JSCValue* v = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

IpcReply::IpcReply(std::shared_ptr<MainThread> main_thread, WebKitScriptMessageReply* reply, JSCContext* context)
    : state_(std::make_unique<State>()) {
  state_->main_thread = std::move(main_thread);
  state_->reply = webkit_script_message_reply_ref(reply);
  state_->context = JSC_CONTEXT(g_object_ref(context));
}

IpcReply::IpcReply(IpcReply&& other) noexcept = default;

IpcReply& IpcReply::operator=(IpcReply&& other) noexcept {
  if (this != &other) {
    if (state_) err("command ended without a reply");
    state_ = std::move(other.state_);
  }
  return *this;
}

IpcReply::~IpcReply() {
  if (state_) err("command ended without a reply");
}

void IpcReply::ok(const nlohmann::json& value) { send_envelope(envelope("ok", value)); }

void IpcReply::err(const nlohmann::json& error) { send_envelope(envelope("err", error)); }

void IpcReply::send_envelope(std::string text) {
  if (!state_) return;
  std::unique_ptr<State> state = std::move(state_);
  if (state->main_thread->on_main_thread()) {
    state->complete(text);
    return;
  }
  MainThread& main_thread = *state->main_thread;
  // When the loop has ended the job is dropped with the page; the WebKit
  // objects are then left to the process exit, since they may only be
  // released on the main thread.
  bool posted = main_thread.post([state = std::move(state), text = std::move(text)]() mutable {
    state->complete(text);
  });
  (void)posted;
}

// ---- helpers ------------------------------------------------------------------

std::string origin_of(std::string_view uri) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme(uri.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  std::string_view rest = uri.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) authority = authority.substr(authority.rfind('@') + 1);
  if (authority.empty()) return "";
  return quillory_base::text::ascii_lower(scheme + "://" + std::string(authority));
}

std::string event_name_error(std::string_view name) {
  for (char c : name) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok || static_cast<unsigned char>(c) >= 0x80) {
      return "only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name);
    }
  }
  return "";
}

// ---- App: bridge --------------------------------------------------------------

void App::set_app_origins(std::vector<std::string> origins) {
  for (auto& o : origins) o = origin_of(o + "/");
  app_origins_ = std::move(origins);
}

bool App::origin_allowed(const std::string& origin) const {
  return !origin.empty() && std::find(app_origins_.begin(), app_origins_.end(), origin) != app_origins_.end();
}

WebKitWebView* App::web_view(const std::string& label) const {
  Window* w = find(label);
  return w != nullptr ? w->view : nullptr;
}

GtkWidget* App::gtk_window(const std::string& label) const {
  Window* w = find(label);
  return w != nullptr ? w->window : nullptr;
}

std::expected<GtkWidget*, ShellError> App::content_box(const std::string& label) const {
  Window* w = find(label);
  if (w == nullptr) return std::unexpected(ShellError::NoWindow);
  return w->box;
}

void App::load(Window& w, const WindowSpec& spec) {
  if (!spec.url.empty()) {
    w.backend_load = spec.url;
    webkit_web_view_load_uri(w.view, spec.url.c_str());
    return;
  }
  w.backend_load = spec.base_uri.empty() ? "about:blank" : spec.base_uri;
  webkit_web_view_load_html(w.view, spec.html.c_str(), spec.base_uri.empty() ? nullptr : spec.base_uri.c_str());
}

int App::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           void* data) {
  auto* w = static_cast<Window*>(data);
  App* app = w->app;
  IpcReply answer(app->main_thread_, reply, jsc_value_get_context(value));
  const char* uri = webkit_web_view_get_uri(w->view);
  std::string origin = origin_of(uri != nullptr ? uri : "");
  auto message = read_message(value);
  if (!message) {
    answer.err("invalid IPC message");
    return TRUE;
  }
  IpcCall call{.cmd = std::move(message->first),
               .payload = std::move(message->second),
               .label = w->label,
               .origin = std::move(origin),
               .reply = std::move(answer)};
  if (app->tearing_down_) {
    call.reply.err("the event loop has ended");
    return TRUE;
  }
  // A page of any other origin reaches nothing, not even the refusal texts
  // that would tell it which names exist.
  if (!app->origin_allowed(call.origin)) {
    call.reply.err("IPC is not allowed for this page");
    return TRUE;
  }
  if (std::string_view(call.cmd).starts_with(kPluginPrefix)) {
    app->builtin(*w, call);
    return TRUE;
  }
  bool handled = app->command_handler_ && app->command_handler_(call);
  if (!handled) call.reply.err(not_found(call.cmd));
  return TRUE;
}

int App::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, int type, void* data) {
  auto* w = static_cast<Window*>(data);
  App* app = w->app;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* raw = webkit_uri_request_get_uri(request);
  std::string uri = raw != nullptr ? raw : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && !w->backend_load.empty() && uri == w->backend_load) {
    w->backend_load.clear();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (!new_window && (app->origin_allowed(origin_of(uri)) || uri == "about:blank" || uri == "about:srcdoc")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  bool link = new_window || webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (link && is_external_scheme(uri) && app->external_opener_) app->external_opener_(uri);
  return TRUE;
}

// ---- App: events ---------------------------------------------------------------

void App::deliver(Window& w, const std::string& name, const std::string& payload_json) {
  auto it = w.listening.find(name);
  if (it == w.listening.end() || it->second.empty()) return;
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!origin_allowed(origin_of(uri != nullptr ? uri : ""))) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(w.view, kDeliverBody, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

void App::call_listeners(const std::string& name, const std::string& payload_json) {
  auto [begin, end] = listeners_.equal_range(name);
  std::vector<Listener> matched;
  for (auto it = begin; it != end; ++it) matched.push_back(it->second);
  for (auto& l : matched) l(payload_json);
}

void App::emit(const std::string& name, const std::string& payload_json) {
  for (auto& [label, w] : windows_) deliver(*w, name, payload_json);
  call_listeners(name, payload_json);
}

void App::emit_to(const std::string& label, const std::string& name, const std::string& payload_json) {
  if (Window* w = find(label)) deliver(*w, name, payload_json);
  call_listeners(name, payload_json);
}

// ---- App: the shell's own commands -------------------------------------------

void App::builtin(Window& w, IpcCall& call) {
  std::string_view rest = std::string_view(call.cmd).substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    call.reply.err(not_found(call.cmd));
    return;
  }
  std::string plugin(rest.substr(0, bar));
  std::string op(rest.substr(bar + 1));
  if (builtin_acl_ && !builtin_acl_(w.label, call.cmd)) {
    call.reply.err("Command " + call.cmd + " not allowed by ACL");
    return;
  }
  if (plugin == "window") return builtin_window(w, op, call);
  if (plugin == "event") return builtin_event(w, op, call);
  if (plugin == "app") return builtin_app(op, call);
  call.reply.err(not_found(call.cmd));
}

void App::builtin_app(const std::string& op, IpcCall& call) {
  if (app_info_ && op == "version") return call.reply.ok(app_info_->version);
  if (app_info_ && op == "name") return call.reply.ok(app_info_->name);
  call.reply.err(not_found(call.cmd));
}

void App::builtin_window(Window& w, const std::string& op, IpcCall& call) {
  GtkWindow* win = GTK_WINDOW(w.window);
  auto state = [&] {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
  };
  nlohmann::json result = nullptr;
  if (op == "show") {
    gtk_widget_show(w.window);
  } else if (op == "hide") {
    gtk_widget_hide(w.window);
  } else if (op == "close") {
    gtk_window_close(win);
  } else if (op == "minimize") {
    gtk_window_iconify(win);
  } else if (op == "unminimize") {
    gtk_window_deiconify(win);
  } else if (op == "maximize") {
    gtk_window_maximize(win);
  } else if (op == "unmaximize") {
    gtk_window_unmaximize(win);
  } else if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
  } else if (op == "set_focus") {
    gtk_window_present(win);
  } else if (op == "show_window") {
    // Another window of the app, by its label: shown, restored and focused.
    auto label = string_member(call.payload, "label");
    Window* other = label ? find(*label) : nullptr;
    if (other == nullptr) {
      call.reply.err(std::string(error_text(ShellError::NoWindow)));
      return;
    }
    gtk_widget_show(other->window);
    gtk_window_deiconify(GTK_WINDOW(other->window));
    gtk_window_present(GTK_WINDOW(other->window));
  } else if (op == "set_fullscreen") {
    const nlohmann::json* on = member(call.payload, "fullscreen");
    (void)set_fullscreen(w.label, on != nullptr && on->is_boolean() && on->get<bool>());
  } else if (op == "set_title") {
    auto title = string_member(call.payload, "title");
    gtk_window_set_title(win, title ? title->c_str() : "");
  } else if (op == "title") {
    const char* t = gtk_window_get_title(win);
    result = t != nullptr ? t : "";
  } else if (op == "is_visible") {
    result = gtk_widget_get_visible(w.window) != FALSE;
  } else if (op == "is_maximized") {
    result = gtk_window_is_maximized(win) != FALSE;
  } else if (op == "is_minimized") {
    result = (state() & GDK_WINDOW_STATE_ICONIFIED) != 0;
  } else if (op == "is_fullscreen") {
    result = (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  } else if (op == "is_focused") {
    result = gtk_window_is_active(win) != FALSE;
  } else if (op == "start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer != nullptr) {
      gint x = 0;
      gint y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }
  } else {
    call.reply.err(not_found(call.cmd));
    return;
  }
  call.reply.ok(result);
}

void App::builtin_event(Window& w, const std::string& op, IpcCall& call) {
  auto event = string_member(call.payload, "event");
  if (!event) {
    call.reply.err("invalid args `event` for command `" + op + "`: missing or not a string");
    return;
  }
  if (std::string bad = event_name_error(*event); !bad.empty()) {
    call.reply.err(bad);
    return;
  }
  if (op == "listen" || op == "unlisten") {
    const nlohmann::json* id = member(call.payload, "id");
    if (id == nullptr || !id->is_number_integer()) {
      call.reply.err("invalid args `id` for command `" + op + "`: missing or not an integer");
      return;
    }
    auto& ids = w.listening[*event];
    std::int64_t n = id->get<std::int64_t>();
    if (op == "listen") {
      ids.push_back(n);
    } else {
      std::erase(ids, n);
      if (ids.empty()) w.listening.erase(*event);
    }
    call.reply.ok(n);
    return;
  }
  if (op == "emit" || op == "emit_to") {
    const nlohmann::json* payload = member(call.payload, "payload");
    std::string text = payload != nullptr ? json::write(*payload) : "null";
    if (op == "emit") {
      emit(*event, text);
    } else {
      auto target = string_member(call.payload, "target");
      if (!target) {
        call.reply.err("invalid args `target` for command `emit_to`: missing or not a string");
        return;
      }
      emit_to(*target, *event, text);
    }
    call.reply.ok(nullptr);
    return;
  }
  call.reply.err(not_found(call.cmd));
}

}  // namespace quillory::shell
