#pragma once

// The built web UI as it is compiled into the desktop app: each file of the
// bundle brotli-compressed under its request path, the 'sha256-…' digests of
// its scripts and the Content-Security-Policy its pages are served with. The
// table is generated at build time (ui/scripts/embed-assets.mjs); the shell's
// asset server (app/shell/gtk/assets.h) expands and serves it.
//
//   const quillory_ui::EmbeddedBundle& ui = quillory_ui::embedded_bundle();
//   for (const auto& f : ui.files) { f.path; /* "/index.html" */ }
//
// Thread-safety: read-only data, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillory_ui {

struct EmbeddedFile {
  std::string_view path;  // the request path, with its leading '/': "/_app/version.json"
  const std::uint8_t* brotli = nullptr;
  std::size_t brotli_size = 0;
  std::size_t size = 0;  // of the expanded content
};

struct EmbeddedBundle {
  std::span<const EmbeddedFile> files;  // sorted by path, no duplicates
  // 'sha256-<base64>' of every script module and every inline script of the pages.
  std::span<const std::string_view> script_digests;
  // The whole policy text, the digests already in script-src.
  std::string_view content_security_policy;
};

// The bundle of this build.
const EmbeddedBundle& embedded_bundle();

}  // namespace quillory_ui
