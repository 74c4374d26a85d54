#pragma once

// Session-bus method calls and signals through GDBus, for tasks of the async
// runtime: a connection of our own (not the shared singleton, so dropping it
// releases it), calls whose replies come back to the awaiting task, and
// signal subscriptions read as a channel.
//
//   auto bus = co_await dbus::connect_session();           // std::expected<Bus, std::string>
//   auto reply = co_await dbus::call(*bus, "org.gnome.Mutter.DisplayConfig",
//                                    "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
//                                    "GetResources", nullptr);
//   if (!reply) return fail(reply.error());                // the D-Bus error's text
//   use(reply->body.get());                                 // the reply's tuple
//
// Replies and signals arrive on one process-wide thread ("quillory-gdbus")
// that iterates a private GLib main context until the process exits (the
// thread is joined among the static destructors: a call still waiting then
// gets no reply); they are handed to the waiting task through runtime channels, so no
// runtime worker ever blocks on the bus. Any runtime will do, the
// process's or one of a thread's own.
// Thread-safety: every function may be called from any task; one Bus may be
// shared by tasks of several threads.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace quillory_core::dbus {

// One bus connection; closed when the last reference goes.
struct Connection {
  GDBusConnection* conn = nullptr;
  // The executor of the task that opened the connection: where work the
  // connection's owners leave behind (a close nobody waits for) runs.
  boost::asio::any_io_executor executor;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
};
using Bus = std::shared_ptr<Connection>;

struct VariantUnref {
  void operator()(GVariant* v) const;
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct Reply {
  VariantPtr body;
  std::vector<int> fds;  // owned; closed by whoever ends up with them
};

// A new connection to the session bus of DBUS_SESSION_BUS_ADDRESS; the
// error's text when there is none or it refuses us.
boost::asio::awaitable<std::expected<Bus, std::string>> connect_session();

// One method call: the reply's body (and descriptors, if any), or the
// error's text. `args` may be floating (it is sunk here) or null. No time
// limit of its own: wrap it in rt::timeout where a silent service must not
// hold the caller. A call whose awaiting frame ends is cancelled.
boost::asio::awaitable<std::expected<Reply, std::string>> call(const Bus& bus, const char* dest, std::string path,
                                                               const char* iface, const char* method,
                                                               GVariant* args);

// A signal subscription; bodies arrive in order on rx(). The channel closes
// when the subscription ends.
class Subscription {
 public:
  Subscription(Bus bus, unsigned id, quillory_base::rt::Receiver<VariantPtr> rx)
      : bus_(std::move(bus)), id_(id), rx_(std::move(rx)) {}
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription();
  quillory_base::rt::Receiver<VariantPtr>& rx() { return rx_; }

 private:
  Bus bus_;
  unsigned id_ = 0;
  quillory_base::rt::Receiver<VariantPtr> rx_;
};

// Subscribes and returns once the match is registered, so a call sent after
// this cannot outrun the subscription.
boost::asio::awaitable<Subscription> subscribe(const Bus& bus, const char* sender, const char* iface,
                                               const char* member, std::string path);

// The connection's unique name on the bus (":1.42").
std::string unique_name(const Bus& bus);

}  // namespace quillory_core::dbus
