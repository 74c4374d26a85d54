#include "core/dbus/bus.h"

#include <functional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/rt/runtime.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory_core::dbus {

namespace {

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// The thread on which every D-Bus reply and signal of these connections is
// dispatched. The process owns it: at exit the loop quits and the thread is
// joined, so no reply or signal runs while static destructors tear down what it
// would reach. The context and loop themselves are never freed: a connection
// that closes later may still post to them, and nothing runs what it posts.
class GdbusLoop {
 public:
  static GdbusLoop& get() {
    static GdbusLoop loop;
    return loop;
  }
  // Runs `fn` on the loop thread, soon.
  void post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  // The quit goes through the context: a loop told to quit before it began to
  // run would still run forever.
  ~GdbusLoop() {
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
  }

 private:
  GdbusLoop()
      : ctx_(g_main_context_new()),
        loop_(g_main_loop_new(ctx_, FALSE)),
        thread_("quillory-gdbus", [this] {
          g_main_context_push_thread_default(ctx_);
          g_main_loop_run(loop_);
          g_main_context_pop_thread_default(ctx_);
        }) {}
  GMainContext* ctx_;
  GMainLoop* loop_;
  quillory_base::rt::Thread thread_;
};

}  // namespace

Connection::~Connection() {
  if (conn) {
    g_dbus_connection_close(conn, nullptr, nullptr, nullptr);
    g_object_unref(conn);
  }
}

void VariantUnref::operator()(GVariant* v) const { g_variant_unref(v); }

boost::asio::awaitable<std::expected<Bus, std::string>> connect_session() {
  auto job = []() -> std::expected<GDBusConnection*, std::string> {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected(take_error(error));
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!conn) return std::unexpected(take_error(error));
    return conn;
  };
  auto conn = co_await rt::spawn_blocking(std::move(job));
  if (!conn) co_return std::unexpected(conn.error());
  auto bus = std::make_shared<Connection>();
  bus->conn = *conn;
  bus->executor = co_await boost::asio::this_coro::executor;
  co_return bus;
}

boost::asio::awaitable<std::expected<Reply, std::string>> call(const Bus& bus, const char* dest, std::string path,
                                                               const char* iface, const char* method,
                                                               GVariant* args) {
  auto [tx, rx] = rt::Oneshot<std::expected<Reply, std::string>>::make();
  struct Pending {
    rt::OneshotSender<std::expected<Reply, std::string>> tx;
    Bus bus;
  };
  auto* pending = new Pending{std::move(tx), bus};
  GVariant* sunk = args ? g_variant_ref_sink(args) : nullptr;
  // Cancelled when this frame ends, answered or not: a call nobody waits for
  // any more (a silent service past its bound, an abandoned start) must not
  // keep the connection open.
  std::unique_ptr<GCancellable, void (*)(GCancellable*)> cancel(g_cancellable_new(), [](GCancellable* c) {
    g_cancellable_cancel(c);
    g_object_unref(c);
  });
  GCancellable* cancel_ref = G_CANCELLABLE(g_object_ref(cancel.get()));
  GdbusLoop::get().post([pending, sunk, dest, path = std::move(path), iface, method, cancel_ref] {
    g_dbus_connection_call_with_unix_fd_list(
        pending->bus->conn, dest, path.c_str(), iface, method, sunk, nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT,
        nullptr, cancel_ref,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          GUnixFDList* fd_list = nullptr;
          GVariant* body =
              g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fd_list, result, &error);
          if (!body) {
            (void)p->tx.send(std::unexpected(take_error(error)));
            return;
          }
          Reply reply{VariantPtr(body), {}};
          if (fd_list) {
            gint n = 0;
            gint* fds = g_unix_fd_list_steal_fds(fd_list, &n);
            reply.fds.assign(fds, fds + n);
            g_free(fds);
            g_object_unref(fd_list);
          }
          auto fds = reply.fds;
          if (!p->tx.send(std::move(reply))) {
            for (int fd : fds) ::close(fd);  // nobody waits any more
          }
        },
        pending);
    g_object_unref(cancel_ref);
    if (sunk) g_variant_unref(sunk);
  });
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(std::string("the D-Bus call ended without a reply"));
  co_return std::move(*got);
}

Subscription::Subscription(Subscription&& o) noexcept
    : bus_(std::move(o.bus_)), id_(std::exchange(o.id_, 0)), rx_(std::move(o.rx_)) {}

Subscription::~Subscription() {
  if (id_ == 0) return;
  Bus bus = bus_;
  guint id = id_;
  GdbusLoop::get().post([bus, id] { g_dbus_connection_signal_unsubscribe(bus->conn, id); });
}

boost::asio::awaitable<Subscription> subscribe(const Bus& bus, const char* sender, const char* iface,
                                               const char* member, std::string path) {
  auto [tx, rx] = rt::Channel<VariantPtr>::unbounded();
  auto [id_tx, id_rx] = rt::Oneshot<guint>::make();
  auto* sink = new rt::Sender<VariantPtr>(std::move(tx));
  GdbusLoop::get().post([bus, sender, iface, member, path = std::move(path), sink,
                         id_tx = std::make_shared<rt::OneshotSender<guint>>(std::move(id_tx))]() mutable {
    guint id = g_dbus_connection_signal_subscribe(
        bus->conn, sender, iface, member, path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           gpointer data) {
          (void)static_cast<rt::Sender<VariantPtr>*>(data)->try_send(VariantPtr(g_variant_ref(params)));
        },
        sink, [](gpointer data) { delete static_cast<rt::Sender<VariantPtr>*>(data); });
    (void)id_tx->send(id);
  });
  auto id = co_await id_rx.recv();
  co_return Subscription(bus, id ? *id : 0, std::move(rx));
}

std::string unique_name(const Bus& bus) {
  const gchar* name = g_dbus_connection_get_unique_name(bus->conn);
  return name ? name : "";
}

}  // namespace quillory_core::dbus
