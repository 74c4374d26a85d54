#pragma once

// The bridge between the pages of the web views and the backend: a
// script-message handler with reply named "quillory" in every web view.
//
// A page calls
//   window.webkit.messageHandlers.quillory.postMessage('{"cmd":"get_config","args":{}}')
// and its promise resolves with the JSON text {"ok":<result>} or
// {"err":<error value>}; the error value reaches the page unchanged (a
// sentence, or an error object of the account commands). The whole page-side
// contract is in app/shell/gtk/IPC.md.
//
// Who called is never taken from the message: the calling window's label and
// the page's origin come from the web view that delivered it. Only pages of
// the app's own origin may call anything; navigation to another origin is
// refused, and external links (http, https, mailto) go to the system browser.
//
//   app.set_command_handler([&](shell::IpcCall& call) { return dispatcher.dispatch(call); });
//   app.set_app_origins({"quillory-app://localhost"});
//
// Thread: IpcCall arrives on the GTK main thread; an IpcReply may be answered
// from any thread (the answer is carried to the main thread).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace quillory::shell {

class MainThread;

// Name of the script-message handler: window.webkit.messageHandlers.quillory.
inline constexpr const char kHandlerName[] = "quillory";
// The page function through which events are delivered:
// window.__QUILLORY_EVENT__(name, payload, payloadText).
inline constexpr const char kEventFunction[] = "__QUILLORY_EVENT__";
// The origin of the app's own pages (the same as assets::kOrigin, whose
// scheme serves them); App::set_app_origins replaces it.
inline constexpr const char kDefaultAppOrigin[] = "quillory-app://localhost";

// The body of a call: a JSON value (normally an object of camelCase keys), or
// a raw byte body.
struct IpcPayload {
  bool is_bytes = false;
  nlohmann::json value;            // when !is_bytes; null when the call had no args
  std::vector<std::uint8_t> bytes;  // when is_bytes
};

// Answers one call exactly once. Move-only; dropping it unanswered answers
// with an error so that the page's promise never hangs. Any thread.
class IpcReply {
 public:
  IpcReply() = default;
  IpcReply(std::shared_ptr<MainThread> main_thread, WebKitScriptMessageReply* reply, JSCContext* context);
  IpcReply(IpcReply&& other) noexcept;
  IpcReply& operator=(IpcReply&& other) noexcept;
  IpcReply(const IpcReply&) = delete;
  IpcReply& operator=(const IpcReply&) = delete;
  ~IpcReply();

  // {"ok": value}
  void ok(const nlohmann::json& value);
  // {"err": error}
  void err(const nlohmann::json& error);
  // An already serialised envelope.
  void send_envelope(std::string envelope);
  bool answered() const { return state_ == nullptr; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct IpcCall {
  std::string cmd;
  IpcPayload payload;
  std::string label;   // the calling window, from the web view
  std::string origin;  // the calling page's origin, from the web view
  IpcReply reply;
};

// "scheme://host[:port]" of `uri`, lower-cased; "" when it has none
// (about:blank, data:, a malformed address).
std::string origin_of(std::string_view uri);

// The event-name rule shared by backend and page events: ASCII letters and
// digits, '-', '/', ':' and '_', nothing else. Returns the refusal text, or ""
// for a good name.
std::string event_name_error(std::string_view name);

}  // namespace quillory::shell
