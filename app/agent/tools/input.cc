#include "app/agent/tools/input.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::agent::input {
namespace {

namespace event = actions::wire::event;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::agent::input"); }

std::expected<client::DesktopInput, std::string> open_desktop_input() {
  auto made = client::DesktopInput::create();
  if (!made) return std::unexpected(made.error().message);
  return std::move(*made);
}

// Pauses inside keyboard_steps: the field takes the focus after the click,
// the selection and the erase land before the text.
constexpr std::uint64_t kAfterFieldClick = 300;
constexpr std::uint64_t kAfterEdit = 40;
constexpr std::uint64_t kBeforeTab = 100;

void append(Script& out, Script more) { std::ranges::move(more, std::back_inserter(out)); }

// Plays one input event; the desktop input clamps positions itself.
void inject(client::DesktopInput& input, const actions::wire::InputEvent& ev, const std::optional<Display>& display) {
  if (const auto* m = std::get_if<event::PointerMotion>(&ev)) {
    double x = m->x;
    double y = m->y;
    if (display) {
      x = display->left + x * display->width;
      y = display->top + y * display->height;
    }
    input.pointer(x, y);
  } else if (const auto* b = std::get_if<event::PointerButton>(&ev)) {
    input.button(b->button, b->down);
  } else if (const auto* s = std::get_if<event::Scroll>(&ev)) {
    input.scroll(s->dx, s->dy);
  } else if (const auto* k = std::get_if<event::Key>(&ev)) {
    input.key(k->code, k->down);
  } else if (const auto* c = std::get_if<event::Char>(&ev)) {
    input.type_char(c->ch);
  }
  // The vocabulary makes no other events; any other is skipped.
}

}  // namespace

InputThread::InputThread(ThreadOptions options) : options_(std::move(options)) {
  if (!options_.open) options_.open = open_desktop_input;
  try {
    thread_ = rt::Thread(kThreadName, [this](std::stop_token stop) { loop(std::move(stop)); });
  } catch (const std::system_error& e) {
    logger()->critical("account agent: spawn the agent input thread (error: {})", e.what());
    std::abort();
  }
}

InputThread::~InputThread() { stop(); }

void InputThread::stop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  thread_.request_stop();
  thread_.join();
  // What is still queued is answered by its dropped reply: kStoppedText.
  std::deque<Request> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(queue_);
}

bool InputThread::push(Request request) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  queue_.push_back(std::move(request));
  if (waiter_ != nullptr) waiter_->request_stop();
  return true;
}

InputThread::Woken InputThread::take(Request& out, rt::Clock::time_point deadline, std::stop_token stop) {
  std::stop_source wake;
  {
    std::lock_guard lock(mu_);
    // A request queued before the stop is answered by stop(), not played.
    if (stop.stop_requested()) return Woken::Stopped;
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      return Woken::Request;
    }
    waiter_ = &wake;
  }
  {
    std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
    (void)rt::block_until(*options_.clock, deadline, wake.get_token());
  }
  std::lock_guard lock(mu_);
  waiter_ = nullptr;
  if (stop.stop_requested()) return Woken::Stopped;
  if (queue_.empty()) return Woken::Idle;
  out = std::move(queue_.front());
  queue_.pop_front();
  return Woken::Request;
}

void InputThread::loop(std::stop_token stop) {
  std::optional<client::DesktopInput> input;
  for (;;) {
    Request request;
    switch (take(request, options_.clock->now() + kIdleRelease, stop)) {
      case Woken::Stopped:
        return;
      case Woken::Idle:
        input.reset();
        continue;
      case Woken::Request:
        break;
    }
    Result<void> outcome = run(request, input, stop);
    (void)request.reply.send(std::move(outcome));
  }
}

Result<void> InputThread::run(Request& request, std::optional<client::DesktopInput>& input, std::stop_token stop) {
  if (!input) {
    auto made = options_.open();
    if (!made) return std::unexpected("This computer cannot inject input: " + made.error());
    input.emplace(std::move(*made));
    if (!rt::block_for(*options_.clock, kSettle, stop)) return std::unexpected(std::string(kStoppedText));
  }
  // Withdrawn consent: what is held goes up before the device is dropped,
  // and nothing more of the script is sent.
  const auto consent_off = [&]() -> bool {
    if (!request.consent || request.consent()) return false;
    input->flush_held();
    input.reset();
    return true;
  };
  for (const actions::Step& step : request.steps) {
    if (stop.stop_requested()) return std::unexpected(std::string(kStoppedText));
    if (consent_off()) return std::unexpected(std::string(kConsentOffText));
    if (const auto* ev = std::get_if<actions::wire::InputEvent>(&step)) {
      inject(*input, *ev, request.display);
      continue;
    }
    const auto deadline = options_.clock->now() + std::chrono::milliseconds(std::get<actions::Wait>(step).ms);
    for (auto now = options_.clock->now(); now < deadline; now = options_.clock->now()) {
      if (consent_off()) return std::unexpected(std::string(kConsentOffText));
      const auto slice = std::min<rt::Clock::duration>(deadline - now, kConsentSlice);
      if (!rt::block_for(*options_.clock, slice, stop)) return std::unexpected(std::string(kStoppedText));
    }
  }
  return {};
}

boost::asio::awaitable<Result<void>> InputThread::play(Script steps, std::optional<Display> display, Consent consent) {
  auto [tx, rx] = rt::Oneshot<Result<void>>::make();
  if (!push(Request{std::move(steps), display, std::move(consent), std::move(tx)}))
    co_return std::unexpected(std::string(kStoppedText));
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(std::string(kStoppedText));
  co_return std::move(*reply);
}

boost::asio::awaitable<Result<void>> play(InputThread* thread, Script steps, std::optional<Display> display,
                                          Consent consent) {
  if (thread == nullptr) co_return std::unexpected(std::string(kStoppedText));
  co_return co_await thread->play(std::move(steps), display, std::move(consent));
}

Result<Action> prepare_action(const std::optional<Frame>& frame, std::string_view tool, const json::Value& args) {
  const auto steps = [&]() -> Result<Script> {
    if (tool == "click") return actions::click(frame, args);
    if (tool == "drag") return actions::drag(frame, args);
    if (tool == "wait") return actions::wait(args);
    if (tool == "scroll") return actions::scroll(frame, args);
    if (tool == "type_text") return actions::type_text(args);
    if (tool == "move_mouse") return actions::move_mouse(frame, args);
    if (tool == "press_key") {
      if (auto checked = actions::check_quit_shortcut(args, false); !checked) return std::unexpected(checked.error());
      return actions::press_key(args);
    }
    return std::unexpected("unknown command " + text::quoted(tool));
  };
  if (tool == "set_clipboard") {
    auto clip = actions::str_arg(args, "text");
    if (!clip) return std::unexpected(clip.error());
    if (text::count_scalars(*clip) > kMaxClipboardChars)
      return std::unexpected(std::string("text is too long (10000 characters at most)"));
    return Action{Action::Clipboard{std::move(*clip)}};
  }
  auto script = steps();
  if (!script) {
    // The agent needs no coordinate lecture here: the shorter sentence.
    if (script.error().starts_with(actions::kScreenshotFirst))
      return std::unexpected(std::string(actions::kScreenshotFirst) + ".");
    return std::unexpected(std::move(script.error()));
  }
  return Action{Action::Steps{std::move(*script)}};
}

boost::asio::awaitable<Result<void>> perform(InputThread* thread, Action action, std::optional<Display> display,
                                             Consent consent, const WriteClipboard& write_clipboard) {
  if (auto* steps = std::get_if<Action::Steps>(&action.kind))
    co_return co_await play(thread, std::move(steps->script), display, std::move(consent));
  if (auto* clip = std::get_if<Action::Clipboard>(&action.kind)) co_return co_await write_clipboard(std::move(clip->text));
  co_return std::unexpected(std::string(kBatchOnlyText));
}

Result<Script> keyboard_steps(const std::optional<Frame>& frame, std::int64_t x, std::int64_t y,
                              std::string_view text_value, bool tab_after) {
  auto script = actions::click(frame, json::Value{{"x", x}, {"y", y}});
  if (!script) return script;
  script->push_back(actions::Wait{kAfterFieldClick});
  append(*script, *actions::press_key(json::Value{{"keys", "ctrl+a"}}));
  script->push_back(actions::Wait{kAfterEdit});
  append(*script, *actions::press_key(json::Value{{"keys", "backspace"}}));
  script->push_back(actions::Wait{kAfterEdit});
  auto typed = actions::type_text(json::Value{{"text", std::string(text_value)}});
  if (!typed) return std::unexpected(typed.error());
  append(*script, std::move(*typed));
  if (tab_after) {
    script->push_back(actions::Wait{kBeforeTab});
    append(*script, *actions::press_key(json::Value{{"keys", "tab"}}));
  }
  return script;
}

}  // namespace quillory::agent::input
