#pragma once

// A stand-in for the desktop's accessibility service on a private session
// bus: it owns "org.a11y.Bus" and the registry's name (GetAddress gives the
// session bus's own address, so the registry and the applications live on
// that same bus) and answers every method call sent to it by a script: a
// reply body, an error reply by name, or no reply at all until
// release_held(). Calls the script passes on are answered from a table of
// accessible objects by path. Every call is logged.
//
//   auto desktop = quillory_testing::AtspiSession::start();   // a bus of its own, exported
//   AtspiDouble& a11y = (*desktop)->a11y();
//   a11y.set_script([](const AtspiDouble::Call& c) {
//     if (c.member == "GetRole") return AtspiDouble::reply(g_variant_new("(u)", 43u));
//     return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
//   });
//   ax_linux::Node button{a11y.name(), "/app/button"};
//
// Thread-safety: the script runs on GDBus's worker thread, one call at a
// time; set_script, calls() and release_held() may be called from any
// thread.

#include <gio/gio.h>

#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/env.h"
#include "testing/xvfb.h"

namespace quillory_testing {

class AtspiDouble {
 public:
  struct Call {
    std::string path, iface, member;
    std::string args;  // the body as g_variant_print writes it, "()" when empty
  };
  struct Answer {
    GVariant* body = nullptr;  // the reply's tuple (floating is fine); null: "()"
    std::string error;         // non-empty: an error reply of this name
    bool hold = false;         // no reply until release_held()
    bool pass = false;         // answer from the objects instead
  };
  // An accessible object as the objects table answers for it.
  struct Object {
    std::uint32_t role = 0;  // AT-SPI role number
    std::string role_name;
    std::string name, description;
    std::uint64_t state = 0;  // bit n: AT-SPI state n
    std::int32_t x = 0, y = 0, w = 0, h = 0;  // the same in both coordinate types
    std::vector<std::string> children;        // paths
    std::vector<std::string> actions;
    std::vector<std::string> interfaces;
    std::optional<std::string> text;  // with the Text interface
    std::optional<double> value;      // with the Value interface
    std::map<std::string, std::string> attributes;
  };
  using Script = std::function<Answer(const Call&)>;
  static Answer reply(GVariant* body) { return Answer{body, "", false}; }
  static Answer fail(std::string error) { return Answer{nullptr, std::move(error), false}; }
  static Answer held(GVariant* body) { return Answer{body, "", true}; }
  static Answer pass() { return Answer{nullptr, "", false, true}; }

  // Connects to the bus at `address` and takes "org.a11y.Bus"; the default
  // script answers GetAddress with `address` and IsEnabled with true, and
  // every other call with UnknownMethod.
  static std::expected<std::unique_ptr<AtspiDouble>, std::string> start(const std::string& address);
  ~AtspiDouble();

  // The connection's unique name: the bus name of every object it serves.
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  // Replaces the script; calls to "/org/a11y/bus" that it answers with
  // UnknownMethod fall back to the default answers above.
  void set_script(Script script);
  // The objects by path; the registry's root is
  // "/org/a11y/atspi/accessible/root". The table answers the reads, the
  // "Parent" property (the object listing the path as a child, else the null
  // reference), GetAccessibleAtPoint with the first direct child whose
  // extents hold the point (else the null reference), DoAction with true
  // and SetTextContents of an object with text by storing it.
  // A call to a path not in the table gets UnknownObject.
  void set_objects(std::map<std::string, Object> objects);
  // Whether IsEnabled reads true; a Set of it changes it.
  void set_enabled(bool on);
  std::vector<Call> calls() const;
  // The logged calls of `member`, to `path` only when it is not empty.
  std::size_t count(std::string_view member, std::string_view path = {}) const;
  void clear_calls();
  // Answers the held calls now, with the bodies their answers named.
  void release_held();

 private:
  AtspiDouble() = default;
  static GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* message, gboolean incoming, gpointer self);
  Answer answer(const Call& call);
  Answer from_objects(const Call& call);

  GDBusConnection* conn_ = nullptr;
  guint filter_id_ = 0;
  std::string name_, address_;
  mutable std::mutex mu_;  // guards everything below
  Script script_;
  std::map<std::string, Object> objects_;
  bool enabled_ = true;
  std::vector<Call> calls_;
  std::vector<std::pair<GDBusMessage*, GVariant*>> held_;
};

// A private session bus with an AtspiDouble on it, named by
// DBUS_SESSION_BUS_ADDRESS while this lives, and no DISPLAY: readers find
// no X server, so window origins come from the objects' own extents.
class AtspiSession {
 public:
  static std::expected<std::unique_ptr<AtspiSession>, std::string> start();
  AtspiDouble& a11y() { return *a11y_; }

 private:
  AtspiSession(DbusSession bus)
      : bus_(std::move(bus)), env_("DBUS_SESSION_BUS_ADDRESS", bus_.address()), no_x_("DISPLAY", std::nullopt) {}
  DbusSession bus_;
  ScopedEnv env_;
  ScopedEnv no_x_;
  std::unique_ptr<AtspiDouble> a11y_;
};

}  // namespace quillory_testing
