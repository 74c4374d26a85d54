#pragma once

// The AI agent's input on this computer: one thread "account-agent-input"
// owns the desktop input (the service's session, else the app's own device)
// and plays scripts of the agent input vocabulary one at a time, checking
// the consent for AI-agent control before every step and every 50 ms of a
// pause. Beside it, the input tools' preparation (prepare_action), their
// execution (perform) and the script that replaces a text field's content
// (keyboard_steps).
//
//   auto action = input::prepare_action(view.frame, "click", args);   // or the agent's error
//   auto done = co_await input::perform(app.input, *action, view.display, consent, write);  // its thread
//
// A script stopped for lack of consent sends nothing more of itself, but the
// keys and buttons it holds are released before the device goes, so a Ctrl
// of a modifier list never stays down. The device is made on the first
// request, given a 400 ms settle, and dropped after 60 s without requests.
//
// Thread-safety: play(), perform() and InputThread::play() from any task;
// stop() from its owner's thread;
// requests queue without limit and never interleave. The thread alone uses
// the desktop input; the consent function is called on it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/json.h"
#include "base/rt/clock.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "core/agent/actions.h"
#include "desktop_helper/linux/client.h"

namespace quillory::agent::input {

namespace actions = quillory_core::agent::actions;
namespace client = quillory_desktop_helper::linux::client;

using actions::Frame;
using actions::Result;
using actions::Script;

inline constexpr std::string_view kThreadName = "account-agent-input";
// Without requests for this long the device is dropped (its service session
// ends, or its virtual devices go away) until the next request.
inline constexpr std::chrono::seconds kIdleRelease{60};
// A new device gets this long before its first event, so the desktop has
// picked it up.
inline constexpr std::chrono::milliseconds kSettle{400};
// Pauses are sliced so that withdrawn consent stops a script this soon.
inline constexpr std::chrono::milliseconds kConsentSlice{50};
// Clipboard texts of set_clipboard, in characters.
inline constexpr std::size_t kMaxClipboardChars = 10000;

inline constexpr std::string_view kConsentOffText = "AI agent control is off on this machine.";
inline constexpr std::string_view kStoppedText = "the input thread stopped";
inline constexpr std::string_view kBatchOnlyText = "this action runs only in a batch";

// The display a script's positions refer to, as fractions of the desktop.
struct Display {
  double left = 0.0;
  double top = 0.0;
  double width = 1.0;
  double height = 1.0;
  bool operator==(const Display&) const = default;
};

// Whether AI-agent control is allowed now; empty for a script that plays
// whatever the consent (the caller checked it and holds no app).
using Consent = std::function<bool()>;

// One prepared action of an input tool or a batch.
struct Action {
  struct Steps {
    Script script;
  };
  struct Clipboard {
    std::string text;
  };
  struct OpenUrl {
    std::string url;
    std::optional<std::string> app;
  };
  struct ClickElement {
    std::string text;
    std::optional<std::string> role;
    std::uint64_t timeout_ms = 0;
  };
  std::variant<Steps, Clipboard, OpenUrl, ClickElement> kind;
};

// What the thread injects through, made when a request finds none: "This
// computer cannot inject input: <error>" when it fails.
using OpenInput = std::function<std::expected<client::DesktopInput, std::string>()>;

struct ThreadOptions {
  // Times the settle pause, the pauses of scripts and the idle release.
  rt::Clock* clock = &rt::system_clock();
  // The service's input session when it can be had, else this process's device.
  OpenInput open = {};
};

// The thread and its queue. The agent feature owns the app's (its tools
// reach it through agent::App::input); tests make their own over a
// recording device and a manual clock.
class InputThread {
 public:
  explicit InputThread(ThreadOptions options = {});
  // stop().
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // Plays `steps` after every request queued before; positions map onto
  // `display` when given. With `consent`, a withdrawn consent stops the
  // script with kConsentOffText. Nothing, or the error text.
  boost::asio::awaitable<Result<void>> play(Script steps, std::optional<Display> display, Consent consent);
  // Stops the thread after the step in hand and joins it; the requests in
  // hand, queued or made later are answered kStoppedText. Once or more.
  void stop();

  struct Request {
    Script steps;
    std::optional<Display> display;
    Consent consent;
    rt::OneshotSender<Result<void>> reply;
  };

 private:
  // The queue: the thread waits on it with a deadline of the injected clock;
  // mu_ is a leaf lock.
  bool push(Request request);
  enum class Woken : std::uint8_t { Request, Idle, Stopped };
  Woken take(Request& out, rt::Clock::time_point deadline, std::stop_token stop);
  void loop(std::stop_token stop);
  Result<void> run(Request& request, std::optional<client::DesktopInput>& input, std::stop_token stop);

  ThreadOptions options_;
  std::mutex mu_;
  std::deque<Request> queue_;            // guarded by mu_
  std::stop_source* waiter_ = nullptr;   // guarded by mu_: wakes the waiting thread
  bool closed_ = false;                  // guarded by mu_
  rt::Thread thread_;                    // last: joined before the queue goes
};

// thread->play(…), or kStoppedText without a thread.
boost::asio::awaitable<Result<void>> play(InputThread* thread, Script steps, std::optional<Display> display,
                                          Consent consent);

// Places text on this computer's clipboard (on the GTK main thread): nothing,
// or the clipboard's error text.
using WriteClipboard = std::function<boost::asio::awaitable<Result<void>>(std::string text)>;

// The action of input tool `tool`: the vocabulary's script ("press_key" after
// the quit-shortcut check of a computer that is not a Mac) or set_clipboard's
// text. "unknown command "<tool>"" for any other tool; a missing screenshot
// is "Take a screenshot first.".
Result<Action> prepare_action(const std::optional<Frame>& frame, std::string_view tool, const json::Value& args);

// Carries `action` out: plays Steps on `thread` (none: kStoppedText), writes
// Clipboard through `write_clipboard`; OpenUrl and ClickElement give
// kBatchOnlyText.
boost::asio::awaitable<Result<void>> perform(InputThread* thread, Action action, std::optional<Display> display,
                                             Consent consent, const WriteClipboard& write_clipboard);

// The script that replaces the content of the text field at screenshot pixel
// (x, y): click, select all (ctrl+a), erase, type `text`, and with
// `tab_after` move on with Tab. No quit-shortcut check applies.
Result<Script> keyboard_steps(const std::optional<Frame>& frame, std::int64_t x, std::int64_t y,
                              std::string_view text, bool tab_after);

}  // namespace quillory::agent::input
