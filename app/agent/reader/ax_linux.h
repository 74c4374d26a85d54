#pragma once

// The Linux side of the accessibility reader and the desktop's top-level
// windows as the window manager lists them (the EWMH client list of the
// root window), with their titles, classes, the active one and the display
// that holds each.
//
//   auto windows = ax_linux::list_windows();   // or a sentence for the agent
//   auto role = ax_linux::role_of(true, 43, "push button");   // "PushButton"
//   auto at = ax_linux::to_shot(frame, placement, {x, y, w, h}, {3200, 1080});
//
// Thread-safety: list_windows blocks on X round trips; each call opens its
// own connection to the default display and closes it, so calls may
// overlap. The role, rectangle and action-name functions are pure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent/reader/ax.h"
#include "app/agent/reader/windows.h"
#include "base/rt/clock.h"

typedef struct _GVariant GVariant;
typedef struct _GVariantType GVariantType;
typedef struct _GError GError;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;

namespace quillory::account::ax_linux {

inline constexpr std::string_view kWaylandText =
    "Window listing/focus is unavailable for native Wayland windows. Use screenshot and visible desktop controls.";
inline constexpr std::string_view kNoDisplayText = "Cannot open the X11 display.";
inline constexpr std::string_view kNoEwmhText =
    "The X11 window manager does not expose EWMH window control. Use visible desktop controls.";
// Items asked for in one property read.
inline constexpr std::uint32_t kMaxPropertyItems = 4096;

// At most windows::kMaxWindows windows in the window manager's order. Fails
// with kWaylandText, kNoDisplayText, or kNoEwmhText when no window manager
// ever announced EWMH support on this display.
std::expected<std::vector<windows::Window>, std::string> list_windows();

// --- Roles, states and placement of accessible objects ---

// The role name of an object: the fixed name of a known AT-SPI role number
// when it has one, else role_name(name).
std::string role_of(bool known, std::uint32_t number, std::string_view name);

// An AT-SPI role name as one UpperCamelCase word: split at every character
// that is not a Unicode letter or digit, each piece's first character
// upper-cased (full upper-casing), the pieces run together. A name without
// a letter or digit gives "".
std::string role_name(std::string_view name);

// True when the attributes mark a password field: "text-input-type" is,
// trimmed and without regard to ASCII case, "password".
bool password_attributes(const std::map<std::string, std::string>& attributes);

// The role name that replaces a text role whose attributes mark a password.
inline constexpr std::string_view kPasswordRole = "PasswordText";
// Text roles that a password attribute turns into kPasswordRole.
bool is_text_role(std::string_view role);

// A screen rectangle in desktop pixels.
struct Rect {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
};
// Centre and size of a rectangle in screenshot pixels.
struct Shot {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Shot&) const = default;
};

// `rect` in pixels of the screenshot `frame` of the display at `placement`
// (absent: the whole desktop) on a desktop of `desktop` pixels: the centre
// clamped into the image, centre and size rounded half away from zero.
// None when the rectangle does not overlap the image or the placement has
// no size. Conversions saturate, and a value that is not a number is 0.
std::optional<Shot> to_shot(const ax::Frame& frame, const std::optional<ax::Placement>& placement, const Rect& rect,
                            std::pair<double, double> desktop);

// True for an action name meaning a click: "click", "press", "jump" or
// "activate", ASCII letters compared without case.
bool click_action(std::string_view name);

// True for a nameless layout container: a "Section", "Generic", "Filler" or
// "Panel" whose name and description are blank and that has no click
// action. Its children do not count towards the nesting limit.
bool is_wrapper(std::string_view role, std::string_view name, std::string_view description,
                std::span<const std::string> actions);

// The value text of a number: a decimal integer when it has no fraction
// and its magnitude is below 10^15, else with two decimals.
std::string number_text(double value);

// --- The accessibility bus ---

// The class of a failed call, in the order the names are logged.
enum class Fault { AppGone, Suspect, Refused, NoReply, NotSent, Other };
std::string_view fault_name(Fault fault);

// The class of a D-Bus error name: the standard names of a vanished
// application, a suspect object, a refusal and a missed reply; any other
// name (another suffix or another prefix) is Other.
Fault fault_of_name(std::string_view error_name);
// The class of an error of the D-Bus client: a remote error by its name,
// a timed-out transport as NoReply, anything else Other.
Fault fault_of(const GError* error);

// Each call's deadline, and the deadline hits after which a Bus sends nothing.
inline constexpr std::chrono::milliseconds kCallDeadline{2000};
inline constexpr std::uint32_t kMaxTimeouts = 2;

inline constexpr std::string_view kNoSessionBusText = "No session bus: ";
inline constexpr std::string_view kNoA11yBusText = "No accessibility bus: the desktop has no AT-SPI service.";
inline constexpr std::string_view kCannotConnectText = "Cannot connect to the accessibility bus: ";

struct VariantUnref {
  void operator()(GVariant* v) const;
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// State bits (bit n is AT-SPI state number n) that the reader tests.
namespace state {
inline constexpr std::uint64_t kActive = 1ull << 1;
inline constexpr std::uint64_t kChecked = 1ull << 4;
inline constexpr std::uint64_t kDefunct = 1ull << 6;
inline constexpr std::uint64_t kEditable = 1ull << 7;
inline constexpr std::uint64_t kExpandable = 1ull << 9;
inline constexpr std::uint64_t kExpanded = 1ull << 10;
inline constexpr std::uint64_t kFocused = 1ull << 12;
inline constexpr std::uint64_t kSelected = 1ull << 23;
inline constexpr std::uint64_t kSensitive = 1ull << 24;
inline constexpr std::uint64_t kShowing = 1ull << 25;
inline constexpr std::uint64_t kCheckable = 1ull << 41;
inline constexpr std::uint64_t kReadOnly = 1ull << 43;
}  // namespace state

struct Names {
  std::string name, description;
  std::int32_t child_count = 0;
};

// What the walk reads of every object, in one round of concurrent calls.
struct NodeData {
  Names names;
  std::string role;
  std::optional<std::uint64_t> state;
  std::optional<Rect> extents;
};

class Bus;
// The value text of an object: the text of a text role (up to kValueChars,
// kNativeValueChars when `native`; "" when unreadable), the number of a
// number role, "on"/"off" for on/off roles, "" for a password field and
// every other role. A walk and an action read it alike, so an unchanged
// object compares equal.
std::string value_of(Bus& bus, const Node& node, const NodeData& data, bool native);

// A private connection to the accessibility bus, for one read or one
// action. Calls are sent from, and their replies dispatched on, a GLib
// main context of the Bus's own, which the calling thread iterates while it
// waits: a Bus belongs to one blocking thread and is never shared. Every
// call has its own kCallDeadline timer and cancellable, so a deadline hit
// (counted in timeouts()) is told from an error reply named NoReply (not
// counted). From the kMaxTimeouts-th hit on, calls fail with NotSent and
// send nothing.
class Bus {
 public:
  // A call in flight; its result is read with finish().
  class Pending;

  Bus(GDBusConnection* conn, GMainContext* context);
  Bus(Bus&& other) noexcept;
  Bus& operator=(Bus&&) = delete;
  // Cancels calls still in flight and closes the connection.
  ~Bus();

  std::uint32_t timeouts() const { return timeouts_; }
  // Bounds every later wait by `deadline`; once it has passed, the call
  // waited for is given up (NoReply, not counted in timeouts()), later calls
  // are not sent, and expired() holds.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  bool expired() const { return expired_; }
  // Lets `d` pass without sending anything (replies of calls given up are
  // still taken in and dropped). Returns early when the deadline passes.
  void pause(std::chrono::milliseconds d);

  // Sends a call to `node` (`args` may be floating or null) expecting a
  // reply of type `reply` (null: any); the result is read with finish().
  std::shared_ptr<Pending> start(const Node& node, const char* iface, const char* member, GVariant* args,
                                 const GVariantType* reply);
  // Waits for `call`: the reply body, or its fault.
  std::expected<VariantPtr, Fault> finish(const std::shared_ptr<Pending>& call);
  // start() and finish().
  std::expected<VariantPtr, Fault> try_call(const Node& node, const char* iface, const char* member, GVariant* args,
                                            const GVariantType* reply);
  // try_call() with every fault as none.
  std::optional<VariantPtr> call(const Node& node, const char* iface, const char* member, GVariant* args,
                                 const GVariantType* reply);

  // The typed calls; each gives its empty value when its call fails.
  // Whether the object still exists: none when that is not known.
  std::optional<bool> alive(const Node& node);
  Names names(const Node& node);
  // role_of of the role number and name; "PasswordText" for a text role
  // whose attributes mark a password.
  std::string role(const Node& node);
  std::optional<std::uint64_t> state(const Node& node);
  std::optional<Rect> extents(const Node& node, std::uint32_t coordinate_type);
  std::vector<Node> children(const Node& node);
  std::optional<double> number(const Node& node);
  // At most `limit` characters of the object's text, as the application
  // sends it; "" without asking for the text when it has none.
  std::optional<std::string> read_text(const Node& node, std::int32_t limit);
  // The names of the object's actions; empty when the call fails.
  std::vector<std::string> action_names(const Node& node);
  // The interfaces the object implements; empty when the call fails.
  std::vector<std::string> interfaces(const Node& node);
  // names(), role(), state() and extents() with their calls in flight together.
  NodeData read(const Node& node, std::uint32_t coordinate_type);

 private:
  void wait(const std::shared_ptr<Pending>& call);
  std::string role_from(const Node& node, std::expected<VariantPtr, Fault> number,
                        std::expected<VariantPtr, Fault> name);

  GDBusConnection* conn_;
  GMainContext* context_;
  std::uint32_t timeouts_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool expired_ = false;
  std::vector<std::weak_ptr<Pending>> in_flight_;
};

// Finds the accessibility bus through the session bus, turns the desktop's
// accessibility switch on when it reads off (a lasting, desktop-wide
// change the reader needs: applications expose their elements only then),
// and opens a private connection to it. Fails with kNoSessionBusText or
// kCannotConnectText followed by the client's description, or with
// kNoA11yBusText. Blocks the calling thread, until `deadline` at most (its
// calls on the session bus then fail).
std::expected<Bus, std::string> connect(std::optional<std::chrono::steady_clock::time_point> deadline = {});

// --- The front window and the walk ---

// The registry's root: its children are the applications.
inline const Node kRegistryRoot{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};

inline constexpr std::string_view kNoApplicationText =
    "No application exposes its elements to the accessibility service. The application may need a restart after the "
    "accessibility was turned on. Use the screenshot.";
inline constexpr std::string_view kNoFocusText = "No window has the focus.";
inline constexpr std::string_view kNotActiveText = "Cannot verify the active native window; use the screenshot tools";
inline constexpr std::string_view kNoSizeText = "the screen has no size";
inline constexpr std::string_view kTooSlowText = "The accessibility service did not answer in time. Use the screenshot.";

// Limits of one walk.
inline constexpr std::size_t kMaxSeen = 5000;
inline constexpr std::chrono::seconds kWalkTime{4};
inline constexpr std::size_t kMaxDepth = 192;
inline constexpr std::size_t kMaxLevel = 48;
inline constexpr std::int32_t kValueChars = 200;
inline constexpr std::int32_t kNativeValueChars = 2001;
// The whole read, from connecting to the last call.
inline constexpr std::chrono::seconds kReadTime{10};
// The registry may list no application for a moment after the switch was
// turned on: one more look after this pause.
inline constexpr std::chrono::seconds kRegistryRetry{1};

// The front application and its top-level windows.
struct Front {
  std::size_t window = 0;  // into `windows`
  Node app;
  std::vector<Node> windows;
};

// The first ACTIVE window of the registry's applications, else the first
// SHOWING one; kNoApplicationText or kNoFocusText without.
std::expected<Front, std::string> front(Bus& bus);

// The screen position of the top-left corner of the first X11 client window
// whose WM_NAME is `title`; none on Wayland, without a display or a client
// list, or when no window has that name.
std::optional<std::pair<std::int32_t, std::int32_t>> x11_window_origin(std::string_view title);

// The front window's elements in screenshot pixels (`desktop` is the
// desktop's size in pixels), on a connection of its own that is bounded by
// `deadline`; `clock` times the kWalkTime limit of the walk loop. Fails with
// the texts above or connect()'s.
std::expected<ax::Tree, std::string> walk(const ax::Request& request, const ax::Frame& frame,
                                          const std::optional<ax::Placement>& placement,
                                          std::pair<double, double> desktop,
                                          std::chrono::steady_clock::time_point deadline,
                                          const quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

}  // namespace quillory::account::ax_linux

namespace quillory::account::ax {

// One read of the front window: refuses a surface other than the window,
// works out the desktop's size (the X displays, else the frame) and walks
// under a kReadTime limit on the calling thread, which it blocks: call it
// on a blocking worker.
std::expected<Tree, std::string> tree(const Request& request, const Frame& frame,
                                      const std::optional<Placement>& placement);

}  // namespace quillory::account::ax
