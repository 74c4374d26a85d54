#pragma once

// The app's own pages: the embedded web UI served from memory under the
// app's origin, a custom URI scheme that WebKit treats as secure (a secure
// context, so WebCodecs and the like work) and CORS-enabled (so the page's
// module scripts and same-origin fetches load). Every response carries the
// bundle's Content-Security-Policy as a header.
//
//   auto server = std::make_shared<assets::AssetServer>(assets::Bundle::embedded());
//   assets::register_scheme(webkit_web_context_get_default(), server);
//   // then load assets::kStartUrl into a web view
//
// The scheme and host fix the origin, and with it where the page's local
// storage lives: they never change. The IPC bridge admits calls from this
// origin only.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quillory::shell::assets {

inline constexpr std::string_view kScheme = "quillory-app";
inline constexpr std::string_view kHost = "localhost";
// What WebKit reports as the origin of the app's pages.
inline constexpr std::string_view kOrigin = "quillory-app://localhost";
// The main window's page. The root, not "/index.html": the page's client-side
// router takes the address as its route, and "/" is the route it renders.
inline constexpr std::string_view kStartUrl = "quillory-app://localhost/";
// The page of the app's other windows; their start script says what it shows.
inline std::string page_url() { return std::string(kStartUrl) + "index.html"; }

// One file of a bundle: its request path ("/index.html") and its content,
// brotli-compressed, with the expanded size.
struct File {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;
};

// What the server serves: files sorted by path, and the policy text of every
// response.
struct Bundle {
  std::vector<File> files;
  std::string content_security_policy;

  // The web UI compiled into this program.
  static Bundle embedded();
};

enum class AssetError {
  NotFound,  // neither the path nor any fallback, not even /index.html, is in the bundle
  Corrupt,   // the stored content does not expand to its recorded size
};
std::string_view error_text(AssetError e);

struct Asset {
  std::string path;  // the file that answered, e.g. "/index.html" for "/settings"
  std::string body;
  std::string_view content_type;
};

// The content type of a request path by its extension; application/octet-stream
// for an unknown one.
std::string_view content_type_of(std::string_view path);

// Serves request paths from a bundle. Immutable once made: safe from any thread.
class AssetServer {
 public:
  explicit AssetServer(Bundle bundle);

  // Looks `path` up unchanged; when it is missing tries `<path>.html`, then
  // `<path>/index.html`, then `/index.html`, logging each fallback step
  // ("Asset `/settings` not found; fallback to /settings.html"). A path is
  // looked up as given: "/a/../b" names no file and so gets the page.
  // Fails only with a bundle without /index.html, or a corrupt entry.
  std::expected<Asset, AssetError> serve(std::string_view path) const;

  const std::string& content_security_policy() const { return bundle_.content_security_policy; }

 private:
  const File* find(std::string_view path) const;
  Bundle bundle_;
};

// Registers kScheme on `context` (its security manager marks it secure and
// CORS-enabled) with `server` answering its requests: 200 with the content
// type and the Content-Security-Policy header, or an error of the request
// when the server fails. Requests for another host than kHost fail. Once per
// context; a second call for the same context returns false and changes
// nothing. GTK main thread.
bool register_scheme(WebKitWebContext* context, std::shared_ptr<const AssetServer> server);

}  // namespace quillory::shell::assets
