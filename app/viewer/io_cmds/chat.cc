#include "app/viewer/io_cmds/chat.h"

#include <deque>
#include <optional>
#include <utility>

#include "app/shared/i18n/i18n.h"
#include "app/shared/util/play_channels.h"
#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::io_cmds {
namespace {

namespace wire = quillory_core::service::wire;

// Sends `msg` into play `id`; `closed_key` names the text of a closed channel.
asio::awaitable<commands::Result> to_play(state::AppState& state, std::uint64_t id, wire::DataMsg msg,
                                          std::string_view closed_key) {
  auto tx = util::data_sender(state, id);
  if (!tx) co_return commands::fail(tx.error());
  auto sent = co_await tx->send(std::move(msg));
  if (!sent) co_return commands::fail(i18n::t(closed_key));
  co_return commands::ok_null();
}

}  // namespace

asio::awaitable<commands::Result> send_chat(state::AppState& state, std::uint64_t id, std::string text) {
  wire::DataMsg msg = wire::data::Chat{std::move(text)};
  co_return co_await to_play(state, id, std::move(msg), "err.message");
}

asio::awaitable<commands::Result> send_clipboard(state::AppState& state, std::uint64_t id, std::string text) {
  wire::DataMsg msg = wire::data::Clipboard{std::move(text)};
  co_return co_await to_play(state, id, std::move(msg), "err.clipboard");
}

asio::awaitable<commands::Result> host_send_chat(state::AppState& state, std::uint64_t sid, std::string text) {
  std::optional<state::SessionOutbox> to;
  {
    std::lock_guard lock(state.session_senders_mu);
    if (auto it = state.session_senders.find(sid); it != state.session_senders.end()) to = it->second;
  }
  if (!to) co_return commands::fail(kNotConnected);
  wire::DataMsg msg = wire::data::Chat{text};
  auto sent = co_await to->tx.send(std::move(msg));
  if (!sent) co_return commands::fail(i18n::t("err.message"));
  state::append_chat(state, state::ChatLine{.peer = std::move(to->peer), .text = std::move(text), .sent = true});
  co_return commands::ok_null();
}

commands::Result chat_log(state::AppState& state) {
  std::deque<state::ChatLine> lines;
  {
    std::lock_guard lock(state.chat_history_mu);
    lines = state.chat_history;
  }
  json::Value out = json::Value::array();
  for (auto& l : lines) out.push_back(json::Value::array({std::move(l.peer), std::move(l.text), l.sent}));
  return commands::ok(out);
}

void install_chat_commands(commands::Dispatcher& dispatcher) {
  using commands::Call;
  using commands::Result;
  dispatcher.set_async("send_chat", [](Call call) -> asio::awaitable<Result> {
    auto text = call.arg<std::string>("text");
    co_return co_await send_chat(call.state(), call.arg<std::uint64_t>("id"), std::move(text));
  });
  dispatcher.set_async("send_clipboard", [](Call call) -> asio::awaitable<Result> {
    auto text = call.arg<std::string>("text");
    co_return co_await send_clipboard(call.state(), call.arg<std::uint64_t>("id"), std::move(text));
  });
  dispatcher.set_async("host_send_chat", [](Call call) -> asio::awaitable<Result> {
    auto text = call.arg<std::string>("text");
    co_return co_await host_send_chat(call.state(), call.arg<std::uint64_t>("sid"), std::move(text));
  });
  dispatcher.set_async("chat_log", [](Call call) -> asio::awaitable<Result> { co_return chat_log(call.state()); });
}

}  // namespace quillory::io_cmds
