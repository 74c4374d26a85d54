// The command worker of the board's account link and the tools it runs.
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/text/text.h"
#include "desktop_helper/linux/nanokvm/agent.h"
#include "desktop_helper/linux/nanokvm/internal/agent.h"
#include "desktop_helper/linux/nanokvm/hid.h"

namespace quillory_desktop_helper::linux::nanokvm::agent {

namespace actions = quillory_core::agent::actions;
using boost::asio::awaitable;
using ToolResult = std::expected<json::Value, std::string>;

namespace {

constexpr std::string_view kInputTools[] = {"click", "move_mouse", "drag", "scroll", "type_text", "press_key"};
// A KVM sees only the picture: these ask about windows and applications.
constexpr std::string_view kRefusedKeys[] = {"expected_app", "expected_title", "wait_for", "include_ui"};

bool is_input_tool(std::string_view name) {
  for (auto t : kInputTools)
    if (t == name) return true;
  return false;
}

std::string not_on_kvm(std::string_view tool) {
  return fmt::format(
      "{} does not work on a hardware KVM: the computer behind it has no Quillory. Use screenshot, click, "
      "move_mouse, drag, scroll, type_text, press_key and batch.",
      tool);
}

// `c` as a character literal for an error text: 'é', with what does not
// print escaped the way quoted() escapes it.
std::string char_literal(char32_t c) {
  std::string utf8;
  text::append_utf8(utf8, c);
  const std::string in_quotes = text::quoted(utf8);
  std::string inner = in_quotes.substr(1, in_quotes.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + inner + "'";
}

// The first character of `s` that the board's US-layout keyboard cannot
// type (tab, line feed and carriage return are keys of their own), or none.
std::optional<char32_t> untypable(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t n = text::sequence_length(s, pos);
    const std::size_t len = n == 0 ? 1 : n;
    char32_t c = 0xFFFD;
    if (n != 0) {
      const auto* b = reinterpret_cast<const unsigned char*>(s.data() + pos);
      if (n == 1) c = b[0];
      else if (n == 2) c = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
      else if (n == 3) c = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
      else c = ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) | ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu);
    }
    pos += len;
    if (c == U'\t' || c == U'\n' || c == U'\r') continue;
    if (!hid::usage_of_char(c)) return c;
  }
  return std::nullopt;
}

std::expected<actions::Script, std::string> build(const std::optional<actions::Frame>& last, std::string_view tool,
                                                  const json::Value& args) {
  if (tool == "click") return actions::click(last, args);
  if (tool == "move_mouse") return actions::move_mouse(last, args);
  if (tool == "drag") return actions::drag(last, args);
  if (tool == "scroll") return actions::scroll(last, args);
  if (tool == "type_text") return actions::type_text(args);
  if (tool == "press_key") return actions::press_key(args);
  if (tool == "wait") return actions::wait(args);
  return std::unexpected(not_on_kvm(tool));
}

}  // namespace

std::expected<actions::Script, std::string> prepare(std::optional<actions::Frame> last, std::string_view tool,
                                                    const json::Value& args) {
  if (tool == "scroll") {
    if (const auto* dx = member(args, "dx");
        dx && (dx->is_number_integer() && !(dx->is_number_unsigned() && dx->get<std::uint64_t>() > INT64_MAX)) &&
        dx->get<std::int64_t>() != 0) {
      return std::unexpected(std::string(
          "dx does not work on a hardware KVM: its USB mouse has one wheel. Scroll with dy and the shift key held, "
          "or drag the scroll bar."));
    }
  }
  if (tool == "type_text") {
    auto typed = actions::str_arg(args, "text");
    if (!typed) return std::unexpected(typed.error());
    if (auto c = untypable(*typed)) {
      return std::unexpected(fmt::format(
          "the character {} cannot be typed on a hardware KVM: it types US-layout keys only. No text was typed.",
          char_literal(*c)));
    }
  }
  auto steps = build(last, tool, args);
  if (!steps && steps.error().starts_with(actions::kScreenshotFirst))
    return std::unexpected(std::string("Take a screenshot first."));
  return steps;
}

awaitable<ToolResult> batch(const std::shared_ptr<Agent>& agent, View& view, const json::Value& args) {
  const auto* list = member(args, "actions");
  if (!list || !list->is_array())
    co_return std::unexpected(std::string("`actions` must be a list of actions, each with a `tool`"));
  const std::size_t n = list->size();
  if (n < 1 || n > kMaxBatch) co_return std::unexpected(std::string("a batch has 1 to 25 actions"));

  // Every action is built against the last screenshot before one plays.
  std::vector<actions::Script> prepared;
  prepared.reserve(n);
  for (std::size_t k = 1; k <= n; ++k) {
    const json::Value& action = (*list)[k - 1];
    const auto* tool = member(action, "tool");
    if (!tool || !tool->is_string()) co_return std::unexpected(fmt::format("action {} has no `tool`", k));
    const std::string& name = tool->get_ref<const std::string&>();
    if (!is_input_tool(name) && name != "wait") {
      co_return std::unexpected(fmt::format(
          "action {} ({}): a batch on a hardware KVM takes click, move_mouse, drag, scroll, type_text, press_key "
          "and wait; no actions ran",
          k, name));
    }
    auto steps = prepare(view.last, name, action);
    if (!steps) co_return std::unexpected(fmt::format("action {} ({}): {}; no actions ran", k, name, steps.error()));
    prepared.push_back(std::move(*steps));
  }

  for (std::size_t k = 1; k <= n; ++k) {
    std::expected<void, std::string> played;
    if (!agent->allowed.load()) {
      played = std::unexpected(std::string(kConsentOff));
    } else {
      auto playing = play(std::move(prepared[k - 1]), agent);
      played = co_await std::move(playing);
    }
    if (played) continue;
    json::Value result = json::Value::object();
    if (agent->allowed.load() && is_true(args, "screenshot")) {
      // The agent's last region and width limit, without a change wait.
      const json::Value shot_args = {{"after_action", true}, {"wait_change_ms", 0}};
      auto shooting = screenshot(agent, view, shot_args);
      auto shot = co_await std::move(shooting);
      if (shot) result = std::move(*shot);
      else result["screenshot_error"] = shot.error();
    }
    result["error"] = fmt::format("action {} failed after {} of {} actions completed; later actions did not run: {}",
                                  k, k - 1, n, played.error());
    result["completed_actions"] = k - 1;
    result["total_actions"] = n;
    co_return result;
  }
  if (is_true(args, "screenshot")) {
    auto after = after_action(agent, view, args);
    co_return co_await std::move(after);
  }
  co_return json::Value{{"text", fmt::format("Done: {} actions.", n)}};
}

awaitable<ToolResult> run_command(const std::shared_ptr<Agent>& agent, View& view, const Command& command) {
  if (!agent->allowed.load()) co_return std::unexpected(std::string(kConsentOff));
  const json::Value& args = command.args;
  for (auto key : kRefusedKeys) {
    if (member(args, key)) {
      co_return std::unexpected(fmt::format(
          "`{}` does not work on a hardware KVM: it sees only the picture of the computer behind it.", key));
    }
  }
  if (const auto* id = member(args, "screenshot_id")) {
    if (!id->is_string() || id->get_ref<const std::string&>().empty() || id->get_ref<const std::string&>() != view.id) {
      co_return std::unexpected(std::string(
          "The screenshot is older than the last one or belongs to another view; take a new screenshot and use its "
          "screenshot_id."));
    }
  }
  if (command.name == "batch") {
    auto batching = batch(agent, view, args);
    co_return co_await std::move(batching);
  }
  if (command.name == "screenshot") {
    auto shooting = screenshot(agent, view, args);
    co_return co_await std::move(shooting);
  }
  if (!is_input_tool(command.name)) co_return std::unexpected(not_on_kvm(command.name));
  auto steps = prepare(view.last, command.name, args);
  if (!steps) co_return std::unexpected(steps.error());
  auto playing = play(std::move(*steps), agent);
  if (auto played = co_await std::move(playing); !played) co_return std::unexpected(played.error());
  auto after = after_action(agent, view, args);
  co_return co_await std::move(after);
}

awaitable<void> worker(std::shared_ptr<Agent> agent, rt::Receiver<Command> commands,
                       rt::Sender<std::string> outgoing) {
  Views views;
  while (auto command = co_await commands.recv()) {
    logger()->info("kvm agent: command command={}", command->name);
    const auto start = agent->clock.now();
    auto running = run_command(agent, views.for_agent(command->agent), *command);
    ToolResult outcome = co_await std::move(running);
    if (outcome && outcome->is_object()) {
      outcome->operator[]("execution_ms") =
          std::chrono::duration_cast<std::chrono::milliseconds>(agent->clock.now() - start).count();
    }
    if (!co_await outgoing.send(reply(*command, outcome))) co_return;
  }
}

}  // namespace quillory_desktop_helper::linux::nanokvm::agent
