#include "app/shell/gtk/assets.h"

#include <brotli/decode.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/log/log.h"
#include "ui/embedded_assets.h"

namespace quillory::shell::assets {
namespace {

constexpr const char kTarget[] = "quillory::shell::assets";
constexpr const char kIndex[] = "/index.html";
// Marks a web context whose scheme is registered, so it is registered once.
constexpr const char kRegisteredKey[] = "quillory-assets-server";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kContentTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".woff2", "font/woff2"},
    {".json", "application/json"},
    {".png", "image/png"},
}};

std::expected<std::string, AssetError> expand(const File& f) {
  std::string out(f.size, '\0');
  size_t written = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(f.brotli.size(), f.brotli.data(), &written, dst) != BROTLI_DECODER_RESULT_SUCCESS ||
      written != f.size) {
    return std::unexpected(AssetError::Corrupt);
  }
  return out;
}

std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::string_view error_text(AssetError e) {
  switch (e) {
    case AssetError::NotFound:
      return "asset not found";
    case AssetError::Corrupt:
      return "embedded asset is corrupt";
  }
  return "asset error";
}

std::string_view content_type_of(std::string_view path) {
  for (const auto& [ext, type] : kContentTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

Bundle Bundle::embedded() {
  const quillory_ui::EmbeddedBundle& ui = quillory_ui::embedded_bundle();
  Bundle b;
  b.content_security_policy = std::string(ui.content_security_policy);
  for (const auto& f : ui.files) {
    b.files.push_back(File{f.path, {f.brotli, f.brotli_size}, f.size});
  }
  return b;
}

AssetServer::AssetServer(Bundle bundle) : bundle_(std::move(bundle)) {
  std::sort(bundle_.files.begin(), bundle_.files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
}

const File* AssetServer::find(std::string_view path) const {
  auto it = std::lower_bound(bundle_.files.begin(), bundle_.files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != bundle_.files.end() && it->path == path ? &*it : nullptr;
}

std::expected<Asset, AssetError> AssetServer::serve(std::string_view path) const {
  const File* file = find(path);
  if (file == nullptr) {
    auto log = quillory_base::log::get(kTarget);
    // "/" and "/dir/" name folders: their fallbacks are "/index.html" and
    // "/dir/index.html", not "/.html" or "//index.html".
    const std::string base(strip_trailing_slashes(path));
    std::vector<std::string> fallbacks;
    if (!base.empty()) fallbacks.push_back(base + ".html");
    if (base + "/index.html" != kIndex) fallbacks.push_back(base + "/index.html");
    fallbacks.push_back(kIndex);
    for (const std::string& candidate : fallbacks) {
      log->info("Asset `{}` not found; fallback to {}", path, candidate == kIndex ? "index.html" : candidate);
      file = find(candidate);
      if (file != nullptr) break;
    }
    if (file == nullptr) return std::unexpected(AssetError::NotFound);
  }
  auto body = expand(*file);
  if (!body) return std::unexpected(body.error());
  return Asset{std::string(file->path), std::move(*body), content_type_of(file->path)};
}

namespace {

bool host_is_ours(const char* uri) {
  std::string_view u = uri != nullptr ? uri : "";
  if (!u.starts_with(kOrigin)) return false;
  u.remove_prefix(kOrigin.size());
  return u.empty() || u.front() == '/' || u.front() == '?' || u.front() == '#';
}

void fail_request(WebKitURISchemeRequest* request, std::string_view why) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%.*s", static_cast<int>(why.size()), why.data());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, void* data) {
  const auto* server = static_cast<const AssetServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!host_is_ours(uri)) {
    fail_request(request, "unknown host");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = server->serve(path != nullptr && *path != '\0' ? path : "/");
  if (!asset) {
    quillory_base::log::get(kTarget)->error("serve: {} for {}", error_text(asset.error()), uri);
    fail_request(request, error_text(asset.error()));
    return;
  }
  const auto size = static_cast<gint64>(asset->body.size());
  auto* owned = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](void* p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", server->content_security_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

bool register_scheme(WebKitWebContext* context, std::shared_ptr<const AssetServer> server) {
  if (g_object_get_data(G_OBJECT(context), kRegisteredKey) != nullptr) return false;
  // The context owns a reference to the server for as long as it lives.
  auto* held = new std::shared_ptr<const AssetServer>(std::move(server));
  g_object_set_data_full(G_OBJECT(context), kRegisteredKey, held,
                         [](void* p) { delete static_cast<std::shared_ptr<const AssetServer>*>(p); });
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &answer, const_cast<AssetServer*>(held->get()),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return true;
}

}  // namespace quillory::shell::assets
