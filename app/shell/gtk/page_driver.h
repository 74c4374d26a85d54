#pragma once

// The page driver of test builds: a Unix socket on which a test drives the web views of the
// running app. Each request is one line of JSON, answered by one line in the same order:
//
//   {"window":"main","script":"return document.title;"}   → {"ok":"Quillory"}
//   {"window":"main","screenshot":true}                    → {"ok":{"png":"<base64>"}}
//   anything that fails                                    → {"err":"<sentence>"}
//
// `script` is the body of an async function run in the window's page; its awaited value comes
// back as JSON (undefined as null). Only built with the tests; the app starts it when
// QUILLORY_PAGE_DRIVER names the socket path.
//
// The socket is created owner-only (a stale socket at the path is replaced, any other file
// refused), and a connection from another user is closed unanswered.
//
// Thread: the GTK main thread (start, the connections and the App calls all run there).

#include <expected>
#include <memory>
#include <string>

namespace quillory::shell {

class App;

class PageDriver {
 public:
  static std::expected<std::unique_ptr<PageDriver>, std::string> start(App& app, const std::string& socket_path);
  ~PageDriver();
  PageDriver(const PageDriver&) = delete;
  PageDriver& operator=(const PageDriver&) = delete;

  // The environment variable naming the socket path.
  static constexpr const char* kEnv = "QUILLORY_PAGE_DRIVER";

  struct Impl;

 private:
  explicit PageDriver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillory::shell
