#include "testing/dbus_service.h"

#include <future>
#include <utility>

namespace quillory_testing {

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

std::expected<GDBusConnection*, std::string> connect_and_own(const std::string& address, const char* name,
                                                             std::string_view who) {
  const std::string prefix(who);
  GError* err = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
  if (!conn) return std::unexpected(prefix + ": connect: " + take_error(err));
  // Flag 4: do not queue for the name; a taken name is a failure.
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!reply) {
    g_object_unref(conn);
    return std::unexpected(prefix + ": RequestName: " + take_error(err));
  }
  guint32 code = 0;
  g_variant_get(reply, "(u)", &code);
  g_variant_unref(reply);
  if (code != 1) {
    g_object_unref(conn);
    return std::unexpected(prefix + ": the service's name is taken");
  }
  return conn;
}

BusThread::BusThread() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {}

BusThread::~BusThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void BusThread::stop() {
  if (thread_.joinable()) {
    g_main_context_invoke(
        ctx_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
}

std::expected<void, std::string> BusThread::start(std::function<std::expected<void, std::string>()> setup,
                                                  std::function<void()> teardown) {
  std::promise<std::expected<void, std::string>> ready;
  auto ready_f = ready.get_future();
  thread_ = std::thread([this, &ready, setup = std::move(setup), teardown = std::move(teardown)] {
    g_main_context_push_thread_default(ctx_);
    auto done = setup();
    const bool ok = done.has_value();
    ready.set_value(std::move(done));
    if (ok) g_main_loop_run(loop_);
    teardown();
    while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
    g_main_context_pop_thread_default(ctx_);
  });
  return ready_f.get();
}

}  // namespace quillory_testing
