#include "app/shell/gtk/page_driver.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/gtk/shell.h"

namespace quillory::shell {

namespace {

constexpr gsize kMaxLine = 16 * 1024 * 1024;

std::string err_line(const std::string& text) { return nlohmann::json{{"err", text}}.dump() + "\n"; }

}  // namespace

struct Connection;

struct PageDriver::Impl {
  App& app;
  std::string path;
  GSocketService* service = nullptr;
  std::vector<Connection*> connections;
  explicit Impl(App& a) : app(a) {}
  ~Impl();
};

struct Connection {
  PageDriver::Impl* driver;
  GSocketConnection* conn;
  GDataInputStream* in;
  GCancellable* cancel;
  bool closed = false;

  Connection(PageDriver::Impl* d, GSocketConnection* c)
      : driver(d),
        conn(G_SOCKET_CONNECTION(g_object_ref(c))),
        in(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(c)))),
        cancel(g_cancellable_new()) {
    g_data_input_stream_set_newline_type(in, G_DATA_STREAM_NEWLINE_TYPE_LF);
  }
  ~Connection() {
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    g_object_unref(in);
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    g_object_unref(conn);
  }

  void read_next() {
    g_data_input_stream_read_line_async(in, G_PRIORITY_DEFAULT, cancel, on_line, this);
  }

  // Drops the connection; `this` is gone afterwards.
  void drop() {
    auto& list = driver->connections;
    std::erase(list, this);
    delete this;
  }

  void reply(const std::string& line) {
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
    if (!g_output_stream_write_all(out, line.data(), line.size(), nullptr, cancel, nullptr)) {
      drop();
      return;
    }
    read_next();
  }

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    gsize length = 0;
    char* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, &error);
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the driver is going away and owns the connection
    }
    auto* self = static_cast<Connection*>(data);
    if (text == nullptr) {
      if (error != nullptr) g_error_free(error);
      self->drop();
      return;
    }
    std::string line(text, length);
    g_free(text);
    if (length > kMaxLine) {
      self->drop();
      return;
    }
    self->handle(line);
  }

  void handle(const std::string& line) {
    nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("window") || !request["window"].is_string()) {
      reply(err_line("a request is an object with a \"window\" label"));
      return;
    }
    WebKitWebView* view = driver->app.web_view(request["window"].get<std::string>());
    if (view == nullptr) {
      reply(err_line("no window " + request["window"].get<std::string>()));
      return;
    }
    if (request.contains("script") && request["script"].is_string()) {
      run_script(view, request["script"].get<std::string>());
    } else if (request.value("screenshot", false)) {
      screenshot(view);
    } else {
      reply(err_line("a request names a \"script\" or a \"screenshot\""));
    }
  }

  void run_script(WebKitWebView* view, const std::string& body) {
    const std::string wrapped =
        "const v = await (async () => {\n" + body + "\n})(); return JSON.stringify(v === undefined ? null : v);";
    webkit_web_view_call_async_javascript_function(
        view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            if (v != nullptr) g_object_unref(v);
            return;
          }
          auto* self = static_cast<Connection*>(data);
          std::string line;
          if (v != nullptr && jsc_value_is_string(v)) {
            char* s = jsc_value_to_string(v);
            nlohmann::json value = nlohmann::json::parse(s, nullptr, false);
            g_free(s);
            line = value.is_discarded() ? err_line("the result is not JSON")
                                        : nlohmann::json{{"ok", value}}.dump() + "\n";
          } else {
            line = err_line(error != nullptr ? error->message : "the script gave no value");
          }
          if (v != nullptr) g_object_unref(v);
          if (error != nullptr) g_error_free(error);
          self->reply(line);
        },
        this);
  }

  void screenshot(WebKitWebView* view) {
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            if (surface != nullptr) cairo_surface_destroy(surface);
            return;
          }
          auto* self = static_cast<Connection*>(data);
          if (surface == nullptr) {
            std::string text = error != nullptr ? error->message : "no picture";
            if (error != nullptr) g_error_free(error);
            self->reply(err_line(text));
            return;
          }
          std::string png;
          cairo_surface_write_to_png_stream(
              surface,
              +[](void* closure, const unsigned char* bytes, unsigned int n) {
                static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(bytes), n);
                return CAIRO_STATUS_SUCCESS;
              },
              &png);
          cairo_surface_destroy(surface);
          char* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
          std::string line = nlohmann::json{{"ok", {{"png", b64}}}}.dump() + "\n";
          g_free(b64);
          self->reply(line);
        },
        this);
  }
};

PageDriver::Impl::~Impl() {
  if (service != nullptr) {
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_object_unref(service);
  }
  for (Connection* c : connections) delete c;
  if (!path.empty()) ::unlink(path.c_str());
}

namespace {

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* impl = static_cast<PageDriver::Impl*>(data);
  GError* error = nullptr;
  GCredentials* peer = g_socket_get_credentials(g_socket_connection_get_socket(conn), &error);
  const bool same_user = peer != nullptr && g_credentials_get_unix_user(peer, nullptr) == ::getuid();
  if (peer != nullptr) g_object_unref(peer);
  if (error != nullptr) g_error_free(error);
  if (!same_user) {
    g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    return TRUE;
  }
  auto* c = new Connection(impl, conn);
  impl->connections.push_back(c);
  c->read_next();
  return TRUE;
}

}  // namespace

PageDriver::PageDriver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PageDriver::~PageDriver() = default;

std::expected<std::unique_ptr<PageDriver>, std::string> PageDriver::start(App& app, const std::string& socket_path) {
  if (socket_path.empty()) return std::unexpected("no socket path");
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(socket_path + " exists and is no socket");
    ::unlink(socket_path.c_str());
  }
  auto impl = std::make_unique<Impl>(app);
  impl->service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GError* error = nullptr;
  // Only the owner may connect: the socket is made in a private mode before anyone can reach it.
  const mode_t old_mask = ::umask(0077);
  const gboolean added = g_socket_listener_add_address(G_SOCKET_LISTENER(impl->service), address,
                                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                                       nullptr, &error);
  ::umask(old_mask);
  g_object_unref(address);
  if (!added) {
    std::string text = error != nullptr ? error->message : "cannot listen";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  impl->path = socket_path;
  if (::chmod(socket_path.c_str(), 0600) != 0) return std::unexpected(std::string("chmod: ") + std::strerror(errno));
  g_signal_connect(impl->service, "incoming", G_CALLBACK(on_incoming), impl.get());
  g_socket_service_start(impl->service);
  return std::unique_ptr<PageDriver>(new PageDriver(std::move(impl)));
}

}  // namespace quillory::shell
