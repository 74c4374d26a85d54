#pragma once

// A stand-in for the desktop's accessibility service on a private session
// bus: it owns "org.a11y.Bus" (GetAddress gives the session bus's own
// address, so applications and the registry live on that same bus) and
// answers every method call sent to it by a script: a reply body, an error
// reply by name, or no reply at all until release_held(). Every call is
// logged.
//
//   auto bus = quillory_testing::DbusSession::start();
//   auto a11y = quillory_testing::AtspiDouble::start(bus->address());
//   (*a11y)->set_script([](const AtspiDouble::Call& c) {
//     if (c.member == "GetRole") return AtspiDouble::reply(g_variant_new("(u)", 43u));
//     return AtspiDouble::fail("org.freedesktop.DBus.Error.UnknownMethod");
//   });
//   ax_linux::Node button{(*a11y)->name(), "/app/button"};
//
// Thread-safety: the script runs on GDBus's worker thread, one call at a
// time; set_script, calls() and release_held() may be called from any
// thread.

#include <gio/gio.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  };
  using Script = std::function<Answer(const Call&)>;
  static Answer reply(GVariant* body) { return Answer{body, "", false}; }
  static Answer fail(std::string error) { return Answer{nullptr, std::move(error), false}; }
  static Answer held(GVariant* body) { return Answer{body, "", true}; }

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
  // Whether IsEnabled reads true; a Set of it changes it.
  void set_enabled(bool on);
  std::vector<Call> calls() const;
  void clear_calls();
  // Answers the held calls now, with the bodies their answers named.
  void release_held();

 private:
  AtspiDouble() = default;
  static GDBusMessage* filter(GDBusConnection* conn, GDBusMessage* message, gboolean incoming, gpointer self);
  Answer answer(const Call& call);

  GDBusConnection* conn_ = nullptr;
  guint filter_id_ = 0;
  std::string name_, address_;
  mutable std::mutex mu_;  // guards everything below
  Script script_;
  bool enabled_ = true;
  std::vector<Call> calls_;
  std::vector<std::pair<GDBusMessage*, GVariant*>> held_;
};

}  // namespace quillory_testing
