#include "app/agent/reader/ax_linux.h"

#include <gio/gio.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/agent/screens.h"
#include "core/capture/session.h"

namespace quillory::account::ax_linux {
namespace {

namespace screens = quillory_core::agent::screens;

constexpr xcb_atom_t kWindowType = 33;  // WINDOW
constexpr xcb_atom_t kStringType = 31;  // STRING
constexpr xcb_atom_t kWmName = 39;
constexpr xcb_atom_t kWmClass = 67;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom_if_exists(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr),
      &std::free);
  return r ? r->atom : XCB_ATOM_NONE;
}

// What a property holds: 32-bit items, or the bytes of an 8-bit one;
// nothing for a missing property, another format or a failed read.
struct Property {
  std::vector<std::uint32_t> items;
  std::string bytes;
};

Property read_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
  Property out;
  if (property == XCB_ATOM_NONE) return out;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, kMaxPropertyItems), nullptr), &std::free);
  if (!r) return out;
  const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
  const int length = xcb_get_property_value_length(r.get());
  if (data == nullptr || length <= 0) return out;
  if (r->format == 32) {
    const auto* items = reinterpret_cast<const std::uint32_t*>(data);
    out.items.assign(items, items + length / 4);
  } else if (r->format == 8) {
    out.bytes.assign(data, static_cast<std::size_t>(length));
  }
  return out;
}

std::string title_of(xcb_connection_t* c, xcb_window_t w, xcb_atom_t net_wm_name, xcb_atom_t utf8) {
  std::string title = text::from_utf8_lossy(read_property(c, w, net_wm_name, utf8).bytes);
  while (!title.empty() && title.back() == '\0') title.pop_back();
  if (!title.empty()) return title;
  return text::from_utf8_lossy(read_property(c, w, kWmName, kStringType).bytes);
}

// The class part of "instance\0class\0".
std::string class_of(xcb_connection_t* c, xcb_window_t w) {
  const std::string hint = read_property(c, w, kWmClass, kStringType).bytes;
  const auto split = hint.find('\0');
  if (split == std::string::npos) return {};
  const std::string_view rest = std::string_view(hint).substr(split + 1);
  return text::from_utf8_lossy(rest.substr(0, rest.find('\0')));
}

std::optional<std::uint32_t> display_of(xcb_connection_t* c, xcb_window_t w, xcb_window_t root,
                                        const std::vector<screens::Screen>& displays, double sw, double sh) {
  if (displays.size() == 1) return 1;
  if (displays.empty() || !(sw > 0.0) || !(sh > 0.0)) return std::nullopt;
  Reply<xcb_translate_coordinates_reply_t> r(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr), &std::free);
  if (!r) return std::nullopt;
  const double fx = r->dst_x / sw, fy = r->dst_y / sh;
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& p = displays[i].placement;
    if (p && p->x <= fx && fx < p->x + p->width && p->y <= fy && fy < p->y + p->height)
      return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<windows::Window>, std::string> list_windows() {
  if (quillory_core::capture::is_wayland()) return std::unexpected(std::string(kWaylandText));
  int screen_number = 0;
  Connection conn(xcb_connect(nullptr, &screen_number));
  if (!conn || xcb_connection_has_error(conn.get()) != 0) return std::unexpected(std::string(kNoDisplayText));
  xcb_connection_t* c = conn.get();
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return std::unexpected(std::string(kNoDisplayText));
  const xcb_screen_t& screen = *roots.data;
  const xcb_window_t root = screen.root;

  const auto active_items = read_property(c, root, atom_if_exists(c, "_NET_ACTIVE_WINDOW"), kWindowType).items;
  const std::uint32_t active = active_items.empty() ? 0 : active_items.front();
  const bool ewmh = atom_if_exists(c, "_NET_SUPPORTING_WM_CHECK") != XCB_ATOM_NONE;
  const auto clients = read_property(c, root, atom_if_exists(c, "_NET_CLIENT_LIST"), kWindowType).items;
  xcb_atom_t utf8 = atom_if_exists(c, "UTF8_STRING");
  if (utf8 == XCB_ATOM_NONE) utf8 = XCB_GET_PROPERTY_TYPE_ANY;
  const xcb_atom_t net_wm_name = atom_if_exists(c, "_NET_WM_NAME");
  const auto displays = screens::list();
  const double sw = screen.width_in_pixels, sh = screen.height_in_pixels;

  std::vector<windows::Window> out;
  for (std::size_t i = 0; i < clients.size() && i < windows::kMaxWindows; ++i) {
    const xcb_window_t w = clients[i];
    out.push_back(windows::Window{.app = class_of(c, w),
                                  .title = title_of(c, w, net_wm_name, utf8),
                                  .display = display_of(c, w, root, displays, sw, sh),
                                  .id = w,
                                  .focused = w == active});
  }
  conn.reset();
  if (!ewmh) return std::unexpected(std::string(kNoEwmhText));
  return out;
}

namespace {

struct FixedRole {
  std::uint32_t number;
  std::string_view name;
};
// AT-SPI 2 role numbers whose name is fixed whatever the object says.
constexpr std::array<FixedRole, 29> kFixedRoles = {{
    {7, "CheckBox"},      {8, "CheckMenuItem"}, {11, "ComboBox"},     {20, "Filler"},       {26, "Icon"},
    {32, "ListItem"},     {33, "Menu"},         {35, "MenuItem"},     {37, "PageTab"},      {39, "Panel"},
    {40, "PasswordText"}, {41, "PopupMenu"},    {42, "ProgressBar"},  {43, "PushButton"},   {44, "RadioButton"},
    {45, "RadioMenuItem"}, {48, "ScrollBar"},   {51, "Slider"},       {52, "SpinButton"},   {56, "TableCell"},
    {60, "Terminal"},     {62, "ToggleButton"}, {73, "Paragraph"},    {79, "Entry"},        {85, "Section"},
    {88, "Link"},         {91, "TreeItem"},     {103, "LevelBar"},    {130, "Switch"},
}};

constexpr std::array<std::string_view, 5> kTextRoles = {"Text", "Entry", "TextBox", "Terminal", "Paragraph"};
constexpr std::array<std::string_view, 4> kWrapperRoles = {"Section", "Generic", "Filler", "Panel"};
constexpr std::array<std::string_view, 4> kClickActions = {"click", "press", "jump", "activate"};

bool one_of(std::string_view s, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool alphanumeric(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Rounded half away from zero, saturating at the 64-bit range; NaN is 0.
std::int64_t to_int(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string role_of(bool known, std::uint32_t number, std::string_view name) {
  if (known) {
    for (const FixedRole& r : kFixedRoles) {
      if (r.number == number) return std::string(r.name);
    }
  }
  return role_name(name);
}

std::string role_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  bool piece_start = true;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(name, pos);
    if (!alphanumeric(c)) {
      piece_start = true;
      continue;
    }
    const std::string_view character = name.substr(start, pos - start);
    if (piece_start) {
      out += text::to_upper(character);  // one character may give several
    } else {
      out.append(character);
    }
    piece_start = false;
  }
  return out;
}

bool password_attributes(const std::map<std::string, std::string>& attributes) {
  auto it = attributes.find("text-input-type");
  return it != attributes.end() && text::ascii_lower(text::trim(it->second)) == "password";
}

bool is_text_role(std::string_view role) { return one_of(role, kTextRoles); }

std::optional<Shot> to_shot(const ax::Frame& frame, const std::optional<ax::Placement>& placement, const Rect& rect,
                            std::pair<double, double> desktop) {
  const ax::Placement p = placement.value_or(ax::Placement{});
  if (!(p.width > 0) || !(p.height > 0)) return std::nullopt;
  const double iw = frame.image_width, ih = frame.image_height;
  const auto u = [&](double x) { return ((x / desktop.first - p.x) / p.width - frame.x) / frame.width * iw; };
  const auto v = [&](double y) { return ((y / desktop.second - p.y) / p.height - frame.y) / frame.height * ih; };
  const double left = u(rect.x), top = v(rect.y);
  const double right = u(static_cast<double>(rect.x) + rect.w), bottom = v(static_cast<double>(rect.y) + rect.h);
  if (!(right > 0 && bottom > 0 && left < iw && top < ih)) return std::nullopt;
  const double cx = std::clamp((left + right) / 2, 0.0, std::max(iw - 1, 0.0));
  const double cy = std::clamp((top + bottom) / 2, 0.0, std::max(ih - 1, 0.0));
  return Shot{to_int(cx), to_int(cy), to_int(right - left), to_int(bottom - top)};
}

bool click_action(std::string_view name) { return one_of(text::ascii_lower(name), kClickActions); }

bool is_wrapper(std::string_view role, std::string_view name, std::string_view description,
                std::span<const std::string> actions) {
  if (!one_of(role, kWrapperRoles)) return false;
  if (!text::trim(name).empty() || !text::trim(description).empty()) return false;
  return std::none_of(actions.begin(), actions.end(), [](const std::string& a) { return click_action(a); });
}

std::string number_text(double value) {
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) return fmt::format("{}", static_cast<std::int64_t>(value));
  return fmt::format("{:.2f}", value);
}

// --- The accessibility bus ---

namespace {

constexpr std::string_view kDBusErrorPrefix = "org.freedesktop.DBus.Error.";

struct FaultName {
  std::string_view suffix;
  Fault fault;
};
constexpr std::array<FaultName, 13> kFaultNames = {{
    {"ServiceUnknown", Fault::AppGone},
    {"NameHasNoOwner", Fault::AppGone},
    {"UnknownObject", Fault::Suspect},
    {"UnknownMethod", Fault::Suspect},
    {"UnknownInterface", Fault::Suspect},
    {"InvalidArgs", Fault::Refused},
    {"NotSupported", Fault::Refused},
    {"AccessDenied", Fault::Refused},
    {"UnknownProperty", Fault::Refused},
    {"PropertyReadOnly", Fault::Refused},
    {"NoReply", Fault::NoReply},
    {"Timeout", Fault::NoReply},
    {"TimedOut", Fault::NoReply},
}};
constexpr std::array<std::string_view, 6> kFaultTexts = {"AppGone", "Suspect", "Refused", "NoReply", "NotSent", "Other"};

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
const Node kA11yBus{"org.a11y.Bus", "/org/a11y/bus"};

std::string message_of(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// A property's value read with Properties.Get: the variant inside.
VariantPtr inner(const VariantPtr& reply) {
  GVariant* v = nullptr;
  g_variant_get(reply.get(), "(v)", &v);
  return VariantPtr(v);
}

}  // namespace

std::string_view fault_name(Fault fault) { return kFaultTexts.at(static_cast<std::size_t>(fault)); }

Fault fault_of_name(std::string_view error_name) {
  if (!error_name.starts_with(kDBusErrorPrefix)) return Fault::Other;
  error_name.remove_prefix(kDBusErrorPrefix.size());
  for (const FaultName& f : kFaultNames) {
    if (error_name == f.suffix) return f.fault;
  }
  return Fault::Other;
}

Fault fault_of(const GError* error) {
  if (error == nullptr) return Fault::Other;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const Fault f = name != nullptr ? fault_of_name(name) : Fault::Other;
    g_free(name);
    return f;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return Fault::NoReply;
  return Fault::Other;
}

void VariantUnref::operator()(GVariant* v) const {
  if (v != nullptr) g_variant_unref(v);
}

// One call's state, shared by the Bus and the reply callback; the timer
// holds a plain pointer, since the callback removes it before it lets go.
class Bus::Pending {
 public:
  Pending() : cancel(g_cancellable_new()) {}
  ~Pending() {
    drop_timer();
    g_object_unref(cancel);
    if (error != nullptr) g_error_free(error);
  }
  void drop_timer() {
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
      timer = nullptr;
    }
  }

  GCancellable* cancel;
  GSource* timer = nullptr;
  bool done = false;
  bool timed_out = false;
  bool not_sent = false;
  bool given_up = false;  // the whole read's deadline passed
  VariantPtr reply;
  GError* error = nullptr;
  GDBusConnection* conn = nullptr;
};

Bus::Bus(GDBusConnection* conn, GMainContext* context) : conn_(conn), context_(context) {}

Bus::Bus(Bus&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      timeouts_(other.timeouts_),
      deadline_(other.deadline_),
      expired_(other.expired_),
      in_flight_(std::move(other.in_flight_)) {}

Bus::~Bus() {
  if (context_ == nullptr) return;
  // Every callback still due runs on our context: cancel and drain them so
  // nothing refers to this Bus afterwards.
  for (auto& weak : in_flight_) {
    if (auto p = weak.lock(); p && !p->done) {
      g_cancellable_cancel(p->cancel);
      while (!p->done) g_main_context_iteration(context_, TRUE);
    }
  }
  if (conn_ != nullptr) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
  g_main_context_unref(context_);
}

std::shared_ptr<Bus::Pending> Bus::start(const Node& node, const char* iface, const char* member, GVariant* args,
                                         const GVariantType* reply) {
  auto p = std::make_shared<Pending>();
  if (timeouts_ >= kMaxTimeouts || expired_) {
    if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
    p->not_sent = true;
    p->done = true;
    return p;
  }
  std::erase_if(in_flight_, [](const auto& w) { return w.expired(); });
  in_flight_.push_back(p);
  g_main_context_push_thread_default(context_);
  // Our own timer bounds the call, so GDBus's own time-out is switched off.
  g_dbus_connection_call(
      conn_, node.bus_name.c_str(), node.path.c_str(), iface, member, args, reply, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
      p->cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> hold(static_cast<std::shared_ptr<Pending>*>(data));
        Pending& call = **hold;
        call.reply = VariantPtr(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &call.error));
        call.drop_timer();
        call.done = true;
      },
      new std::shared_ptr<Pending>(p));
  g_main_context_pop_thread_default(context_);
  p->timer = g_timeout_source_new(static_cast<guint>(kCallDeadline.count()));
  g_source_set_callback(
      p->timer,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Pending*>(data);
        call->timed_out = true;
        g_cancellable_cancel(call->cancel);
        // The reply callback removes the timer; keep it until then.
        return G_SOURCE_CONTINUE;
      },
      p.get(), nullptr);
  g_source_attach(p->timer, context_);
  return p;
}

namespace {

// A timer on `context` that raises `flag` at `deadline`; removed when dropped.
class Alarm {
 public:
  Alarm(GMainContext* context, std::chrono::steady_clock::time_point deadline, bool* flag) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *flag = true;
      return;
    }
    source_ = g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(left.count(), G_MAXUINT)));
    g_source_set_callback(
        source_,
        [](gpointer f) -> gboolean {
          *static_cast<bool*>(f) = true;
          return G_SOURCE_CONTINUE;
        },
        flag, nullptr);
    g_source_attach(source_, context);
  }
  ~Alarm() {
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

 private:
  GSource* source_ = nullptr;
};

}  // namespace

void Bus::wait(const std::shared_ptr<Pending>& call) {
  if (!deadline_) {
    while (!call->done) g_main_context_iteration(context_, TRUE);
    return;
  }
  bool late = false;
  Alarm alarm(context_, *deadline_, &late);
  while (!call->done && !late) g_main_context_iteration(context_, TRUE);
  if (call->done) return;
  expired_ = true;
  call->given_up = true;
  g_cancellable_cancel(call->cancel);
  while (!call->done) g_main_context_iteration(context_, TRUE);
}

void Bus::pause(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  bool over = false;
  Alarm alarm(context_, until, &over);
  while (!over) g_main_context_iteration(context_, TRUE);
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) expired_ = true;
}

std::expected<VariantPtr, Fault> Bus::finish(const std::shared_ptr<Pending>& call) {
  wait(call);
  if (call->not_sent) return std::unexpected(Fault::NotSent);
  if (call->given_up) return std::unexpected(Fault::NoReply);
  if (call->timed_out && !call->reply) {
    call->timed_out = false;  // counted once
    ++timeouts_;
    return std::unexpected(Fault::NoReply);
  }
  if (!call->reply) {
    // A reply whose type is not the one asked for is refused by GDBus as an
    // invalid argument of ours: Other, as every local error is.
    return std::unexpected(fault_of(call->error));
  }
  return std::move(call->reply);
}

std::expected<VariantPtr, Fault> Bus::try_call(const Node& node, const char* iface, const char* member,
                                               GVariant* args, const GVariantType* reply) {
  return finish(start(node, iface, member, args, reply));
}

std::optional<VariantPtr> Bus::call(const Node& node, const char* iface, const char* member, GVariant* args,
                                    const GVariantType* reply) {
  auto r = try_call(node, iface, member, args, reply);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<bool> Bus::alive(const Node& node) {
  auto r = try_call(node, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  if (r) return true;
  if (r.error() == Fault::AppGone || r.error() == Fault::Suspect) return false;
  return std::nullopt;
}

namespace {

Names names_of(const std::expected<VariantPtr, Fault>& r) {
  Names out;
  if (!r) return out;
  VariantPtr dict(g_variant_get_child_value(r->get(), 0));
  const auto string_of = [&](const char* key) {
    VariantPtr v(g_variant_lookup_value(dict.get(), key, G_VARIANT_TYPE_STRING));
    return v ? std::string(g_variant_get_string(v.get(), nullptr)) : std::string();
  };
  out.name = string_of("Name");
  out.description = string_of("Description");
  if (VariantPtr v(g_variant_lookup_value(dict.get(), "ChildCount", G_VARIANT_TYPE_INT32)); v) {
    out.child_count = g_variant_get_int32(v.get());
  }
  return out;
}

std::optional<std::uint64_t> state_of(const std::expected<VariantPtr, Fault>& r) {
  if (!r) return std::nullopt;
  VariantPtr words(g_variant_get_child_value(r->get(), 0));
  gsize n = 0;
  const auto* w = static_cast<const std::uint32_t*>(g_variant_get_fixed_array(words.get(), &n, sizeof(std::uint32_t)));
  if (n == 0) return std::nullopt;
  return std::uint64_t{w[0]} | (n > 1 ? std::uint64_t{w[1]} << 32 : 0);
}

std::optional<Rect> extents_of(const std::expected<VariantPtr, Fault>& r) {
  if (!r) return std::nullopt;
  Rect out;
  g_variant_get(r->get(), "((iiii))", &out.x, &out.y, &out.w, &out.h);
  return out;
}

}  // namespace

Names Bus::names(const Node& node) {
  return names_of(try_call(node, kProperties, "GetAll", g_variant_new("(s)", kAccessible), G_VARIANT_TYPE("(a{sv})")));
}

std::string Bus::role(const Node& node) {
  auto number_call = start(node, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  auto name_call = start(node, kAccessible, "GetRoleName", nullptr, G_VARIANT_TYPE("(s)"));
  auto number = finish(number_call);
  auto name = finish(name_call);
  return role_from(node, std::move(number), std::move(name));
}

std::string Bus::role_from(const Node& node, std::expected<VariantPtr, Fault> number,
                           std::expected<VariantPtr, Fault> name) {
  std::uint32_t n = 0;
  if (number) g_variant_get(number->get(), "(u)", &n);
  std::string role_name_text;
  if (name) {
    const gchar* s = nullptr;
    g_variant_get(name->get(), "(&s)", &s);
    role_name_text = s;
  }
  std::string role = role_of(number.has_value(), n, role_name_text);
  if (!is_text_role(role)) return role;
  std::map<std::string, std::string> attributes;
  if (auto r = try_call(node, kAccessible, "GetAttributes", nullptr, G_VARIANT_TYPE("(a{ss})"))) {
    GVariantIter* it = nullptr;
    g_variant_get(r->get(), "(a{ss})", &it);
    const gchar* k = nullptr;
    const gchar* v = nullptr;
    while (g_variant_iter_next(it, "{&s&s}", &k, &v)) attributes.emplace(k, v);
    g_variant_iter_free(it);
  }
  return password_attributes(attributes) ? std::string(kPasswordRole) : role;
}

std::optional<std::uint64_t> Bus::state(const Node& node) {
  return state_of(try_call(node, kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)")));
}

std::optional<Rect> Bus::extents(const Node& node, std::uint32_t coordinate_type) {
  return extents_of(try_call(node, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", coordinate_type),
                             G_VARIANT_TYPE("((iiii))")));
}

NodeData Bus::read(const Node& node, std::uint32_t coordinate_type) {
  auto names_call = start(node, kProperties, "GetAll", g_variant_new("(s)", kAccessible), G_VARIANT_TYPE("(a{sv})"));
  auto number_call = start(node, kAccessible, "GetRole", nullptr, G_VARIANT_TYPE("(u)"));
  auto name_call = start(node, kAccessible, "GetRoleName", nullptr, G_VARIANT_TYPE("(s)"));
  auto state_call = start(node, kAccessible, "GetState", nullptr, G_VARIANT_TYPE("(au)"));
  auto extents_call = start(node, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", coordinate_type),
                            G_VARIANT_TYPE("((iiii))"));
  NodeData out;
  out.names = names_of(finish(names_call));
  auto number = finish(number_call);
  auto name = finish(name_call);
  out.state = state_of(finish(state_call));
  out.extents = extents_of(finish(extents_call));
  out.role = role_from(node, std::move(number), std::move(name));
  return out;
}

std::vector<std::string> Bus::interfaces(const Node& node) {
  std::vector<std::string> out;
  auto r = call(node, kAccessible, "GetInterfaces", nullptr, G_VARIANT_TYPE("(as)"));
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r->get(), "(as)", &it);
  const gchar* name = nullptr;
  while (g_variant_iter_next(it, "&s", &name)) out.emplace_back(name);
  g_variant_iter_free(it);
  return out;
}

std::vector<Node> Bus::children(const Node& node) {
  std::vector<Node> out;
  auto r = call(node, kAccessible, "GetChildren", nullptr, G_VARIANT_TYPE("(a(so))"));
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r->get(), "(a(so))", &it);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(it, "(&s&o)", &name, &path)) out.push_back(Node{name, path});
  g_variant_iter_free(it);
  return out;
}

std::optional<double> Bus::number(const Node& node) {
  auto r = call(node, kProperties, "Get", g_variant_new("(ss)", "org.a11y.atspi.Value", "CurrentValue"),
                G_VARIANT_TYPE("(v)"));
  if (!r) return std::nullopt;
  VariantPtr v = inner(*r);
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_DOUBLE)) return std::nullopt;
  return g_variant_get_double(v.get());
}

std::optional<std::string> Bus::read_text(const Node& node, std::int32_t limit) {
  std::int32_t end = limit;
  if (auto r = call(node, kProperties, "Get", g_variant_new("(ss)", "org.a11y.atspi.Text", "CharacterCount"),
                    G_VARIANT_TYPE("(v)"))) {
    VariantPtr v = inner(*r);
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) {
      const std::int32_t count = g_variant_get_int32(v.get());
      if (count < 1) return std::string();
      end = std::min(limit, count);
    }
  }
  auto r = try_call(node, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, end), G_VARIANT_TYPE("(s)"));
  if (!r) return std::nullopt;
  const gchar* s = nullptr;
  g_variant_get(r->get(), "(&s)", &s);
  return std::string(s);
}

std::vector<std::string> Bus::action_names(const Node& node) {
  std::vector<std::string> out;
  auto r = call(node, "org.a11y.atspi.Action", "GetActions", nullptr, G_VARIANT_TYPE("(a(sss))"));
  if (!r) return out;
  GVariantIter* it = nullptr;
  g_variant_get(r->get(), "(a(sss))", &it);
  const gchar* name = nullptr;
  while (g_variant_iter_next(it, "(&s&s&s)", &name, nullptr, nullptr)) out.emplace_back(name);
  g_variant_iter_free(it);
  return out;
}

std::expected<Bus, std::string> connect(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // GDBus's own time-out of the session calls: what is left of the deadline.
  const auto session_timeout = [&]() -> int {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 1, G_MAXINT));
  };
  constexpr auto kFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GError* error = nullptr;
  gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (session_address == nullptr) return std::unexpected(std::string(kNoSessionBusText) + message_of(error));
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(session_address, kFlags, nullptr, nullptr, &error);
  g_free(session_address);
  if (session == nullptr) return std::unexpected(std::string(kNoSessionBusText) + message_of(error));
  struct CloseSession {
    GDBusConnection* c;
    ~CloseSession() {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  } close_session{session};

  const auto session_call = [&](const char* iface, const char* member, GVariant* args, const GVariantType* type) {
    return VariantPtr(g_dbus_connection_call_sync(session, kA11yBus.bus_name.c_str(), kA11yBus.path.c_str(), iface,
                                                  member, args, type, G_DBUS_CALL_FLAGS_NONE, session_timeout(), nullptr,
                                                  nullptr));
  };
  VariantPtr address_reply = session_call("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  if (!address_reply) return std::unexpected(std::string(kNoA11yBusText));
  const gchar* address = nullptr;
  g_variant_get(address_reply.get(), "(&s)", &address);
  if (!g_dbus_is_address(address)) return std::unexpected(std::string(kNoA11yBusText));

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address, kFlags, nullptr, nullptr, &error);
  g_main_context_pop_thread_default(context);
  if (conn == nullptr) {
    g_main_context_unref(context);
    return std::unexpected(std::string(kCannotConnectText) + message_of(error));
  }
  Bus bus(conn, context);
  if (deadline) bus.set_deadline(*deadline);

  VariantPtr enabled =
      session_call(kProperties, "Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
  if (enabled) {
    VariantPtr v = inner(enabled);
    if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(v.get())) {
      // The outcome does not matter: a desktop that keeps it off still
      // answers what it can.
      (void)session_call(kProperties, "Set",
                         g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
    }
  }
  return bus;
}

// --- The front window and the walk ---

namespace {

constexpr std::array<std::string_view, 5> kNumberRoles = {"LevelBar", "ProgressBar", "SpinButton", "Slider",
                                                          "ScrollBar"};
constexpr std::array<std::string_view, 4> kOnOffRoles = {"Switch", "CheckBox", "ToggleButton", "CheckMenuItem"};
constexpr std::array<std::string_view, 22> kKeptWithoutText = {
    "PushButton", "RadioButton", "ToggleButton", "CheckBox",      "ComboBox", "Entry",   "TextBox", "Text",
    "PasswordText", "Link",    "ListItem",     "Menu",          "MenuItem", "CheckMenuItem", "RadioMenuItem",
    "PageTab",    "TreeItem",  "Slider",       "Switch",        "SpinButton", "Icon",    "TableCell"};
constexpr std::array<std::string_view, 6> kToggleRoles = {"Switch",       "CheckBox",      "RadioButton",
                                                          "ToggleButton", "CheckMenuItem", "RadioMenuItem"};
constexpr std::array<std::string_view, 2> kHiddenMenus = {"PopupMenu", "Menu"};
constexpr std::uint32_t kScreenCoordinates = 0;
constexpr std::uint32_t kWindowCoordinates = 1;

bool has(std::optional<std::uint64_t> state, std::uint64_t bit) { return state && (*state & bit) != 0; }

struct Entry {
  Node node;
  std::size_t depth = 0;
  std::size_t level = 0;
  std::int32_t ox = 0, oy = 0;
};

}  // namespace

std::string value_of(Bus& bus, const Node& node, const NodeData& d, bool native) {
  std::string value;
  if (d.role == kPasswordRole) return value;
  if (is_text_role(d.role)) {
    value = bus.read_text(node, native ? kNativeValueChars : kValueChars).value_or("");
  } else if (one_of(d.role, kNumberRoles)) {
    if (auto n = bus.number(node)) value = number_text(*n);
  }
  if (value.empty() && one_of(d.role, kOnOffRoles)) value = has(d.state, state::kChecked) ? "on" : "off";
  return value;
}

namespace {

ui::Target native_target(Bus& bus, const Node& node, const NodeData& d, std::string value) {
  ui::Target t{.node = node,
               .name = text::trim(d.names.name).empty() ? d.names.description : d.names.name,
               .value = std::move(value),
               .password = d.role == kPasswordRole};
  if (t.password) return t;
  const auto actions = bus.action_names(node);
  if (std::any_of(actions.begin(), actions.end(), [](const std::string& a) { return click_action(a); })) {
    t.operations.emplace_back("CLICK");
  }
  const auto interfaces = bus.interfaces(node);
  const auto now = bus.state(node);
  if (std::find(interfaces.begin(), interfaces.end(), "org.a11y.atspi.EditableText") != interfaces.end() && now &&
      has(now, state::kEditable) && !has(now, state::kReadOnly)) {
    t.operations.emplace_back("TYPE_TEXT");
  }
  return t;
}

// The element of a visible, sized object below the window, or none.
std::optional<ax::Element> element_of(const NodeData& d, const Rect& screen, const std::string& value,
                                      const ax::Frame& frame, const std::optional<ax::Placement>& placement,
                                      std::pair<double, double> desktop) {
  std::string shown = ax::element_text({d.names.name, d.names.description, ""}, ax::cut(value));
  if (shown.empty() && !one_of(d.role, kKeptWithoutText)) return std::nullopt;
  const auto at = to_shot(frame, placement, screen, desktop);
  if (!at) return std::nullopt;
  ax::Element e{.role = ax::role_name(d.role), .text = std::move(shown), .x = at->x, .y = at->y, .w = at->w,
                .h = at->h};
  e.disabled = !has(d.state, state::kSensitive);
  e.focused = has(d.state, state::kFocused);
  e.selected = has(d.state, state::kSelected);
  if (has(d.state, state::kExpandable)) {
    e.expanded = has(d.state, state::kExpanded);
  } else if (has(d.state, state::kExpanded)) {
    e.expanded = true;
  }
  if (one_of(d.role, kToggleRoles) || has(d.state, state::kCheckable)) e.checked = has(d.state, state::kChecked);
  return e;
}

}  // namespace

std::expected<Front, std::string> front(Bus& bus) {
  const auto apps = bus.children(kRegistryRoot);
  if (apps.empty()) return std::unexpected(std::string(kNoApplicationText));
  std::optional<Front> fallback;
  for (const Node& app : apps) {
    auto windows = bus.children(app);
    if (windows.empty()) continue;
    std::optional<std::size_t> showing;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const auto st = bus.state(windows[i]);
      if (has(st, state::kActive)) return Front{i, app, std::move(windows)};
      if (!showing && has(st, state::kShowing)) showing = i;
    }
    if (!fallback && showing) fallback = Front{*showing, app, std::move(windows)};
  }
  if (fallback) return std::move(*fallback);
  return std::unexpected(std::string(kNoFocusText));
}

std::optional<std::pair<std::int32_t, std::int32_t>> x11_window_origin(std::string_view title) {
  if (title.empty() || quillory_core::capture::is_wayland()) return std::nullopt;
  int screen_number = 0;
  Connection conn(xcb_connect(nullptr, &screen_number));
  if (!conn || xcb_connection_has_error(conn.get()) != 0) return std::nullopt;
  xcb_connection_t* c = conn.get();
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && roots.rem > 0; ++i) xcb_screen_next(&roots);
  if (roots.rem == 0) return std::nullopt;
  const xcb_window_t root = roots.data->root;
  const xcb_atom_t list = atom_if_exists(c, "_NET_CLIENT_LIST");
  if (list == XCB_ATOM_NONE) return std::nullopt;
  for (const std::uint32_t w : read_property(c, root, list, kWindowType).items) {
    if (text::from_utf8_lossy(read_property(c, w, kWmName, kStringType).bytes) != title) continue;
    Reply<xcb_translate_coordinates_reply_t> r(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, root, 0, 0), nullptr), &std::free);
    if (r) return std::pair<std::int32_t, std::int32_t>{r->dst_x, r->dst_y};
  }
  return std::nullopt;
}

std::expected<ax::Tree, std::string> walk(const ax::Request& request, const ax::Frame& frame,
                                          const std::optional<ax::Placement>& placement,
                                          std::pair<double, double> desktop,
                                          std::chrono::steady_clock::time_point deadline,
                                          const quillory_base::rt::Clock& clock) {
  if (!(desktop.first > 0) || !(desktop.second > 0)) return std::unexpected(std::string(kNoSizeText));
  auto connected = connect(deadline);
  if (!connected) {
    // The session bus's calls fail when the deadline cuts them short.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(kTooSlowText));
    return std::unexpected(connected.error());
  }
  Bus& bus = *connected;

  auto found = front(bus);
  if (!found && found.error() == kNoApplicationText && !bus.expired()) {
    bus.pause(kRegistryRetry);
    found = front(bus);
  }
  if (bus.expired()) return std::unexpected(std::string(kTooSlowText));
  if (!found) return std::unexpected(found.error());
  const Node& window = found->windows[found->window];

  ax::Tree tree;
  tree.app = bus.names(found->app).name;
  if (request.native && !has(bus.state(window), state::kActive)) return std::unexpected(std::string(kNotActiveText));
  tree.window = bus.names(window).name;
  if (request.native) tree.window_node = window;
  std::vector<Node> roots = request.all_windows ? found->windows : std::vector<Node>{window};
  if (roots.empty()) return std::unexpected(std::string(kNoFocusText));
  const std::optional<std::string> query =
      request.query ? std::optional<std::string>(text::to_lower(*request.query)) : std::nullopt;

  const auto started = clock.now();
  std::vector<Entry> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(Entry{*it, 0, 0, 0, 0});
  while (!stack.empty()) {
    Entry entry = std::move(stack.back());
    stack.pop_back();
    if (tree.seen >= kMaxSeen || clock.now() - started > kWalkTime ||
        bus.timeouts() >= kMaxTimeouts) {
      tree.cut = true;
      break;
    }
    ++tree.seen;
    const NodeData d = bus.read(entry.node, entry.depth == 0 ? kScreenCoordinates : kWindowCoordinates);
    if (bus.expired()) return std::unexpected(std::string(kTooSlowText));
    std::int32_t ox = entry.ox, oy = entry.oy;
    if (entry.depth == 0) {
      if (auto origin = x11_window_origin(d.names.name)) {
        std::tie(ox, oy) = *origin;
      } else if (d.extents) {
        ox = d.extents->x;
        oy = d.extents->y;
      }
    }
    if (!d.state || has(d.state, state::kDefunct)) continue;
    const bool visible = entry.depth == 0 || has(d.state, state::kShowing);
    if (!visible && one_of(d.role, kHiddenMenus)) continue;

    if (entry.level < kMaxLevel && entry.depth < kMaxDepth && d.names.child_count >= 1) {
      std::size_t level = entry.level + 1;
      if (entry.depth > 0 && is_wrapper(d.role, d.names.name, d.names.description, {})) {
        const auto actions = bus.action_names(entry.node);
        if (is_wrapper(d.role, d.names.name, d.names.description, actions)) level = entry.level;
      }
      auto kids = bus.children(entry.node);
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
        stack.push_back(Entry{std::move(*it), entry.depth + 1, level, ox, oy});
      }
    }

    if (entry.depth == 0 || !visible || d.role.empty() || !d.extents || d.extents->w < 1 || d.extents->h < 1) {
      continue;
    }
    const Rect screen{static_cast<std::int32_t>(std::int64_t{d.extents->x} + ox),
                      static_cast<std::int32_t>(std::int64_t{d.extents->y} + oy), d.extents->w, d.extents->h};
    std::string value = value_of(bus, entry.node, d, request.native);
    auto element = element_of(d, screen, value, frame, placement, desktop);
    if (!element) continue;
    if (query && text::to_lower(element->line()).find(*query) == std::string::npos) continue;
    if (tree.elements.size() >= request.limit) {
      tree.cut = true;
      break;
    }
    if (request.native) tree.targets.emplace_back(tree.elements.size(), native_target(bus, entry.node, d, value));
    tree.elements.push_back(std::move(*element));
  }
  if (bus.expired()) return std::unexpected(std::string(kTooSlowText));
  tree.surface = ax::Surface{};
  return tree;
}

}  // namespace quillory::account::ax_linux

namespace quillory::account::ax {

std::expected<Tree, std::string> tree(const Request& request, const Frame& frame,
                                      const std::optional<Placement>& placement) {
  if (auto refused = surface_refusal(request.surface)) return std::unexpected(*refused);
  const auto deadline = std::chrono::steady_clock::now() + ax_linux::kReadTime;
  const auto desktop = desktop_size(quillory_core::pipeline::linux_displays(), frame, placement);
  return ax_linux::walk(request, frame, placement, desktop, deadline);
}

}  // namespace quillory::account::ax
