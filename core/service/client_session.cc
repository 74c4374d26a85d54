#include "core/service/client_session.h"

#include "base/short_names.h"
#include "core/service/client.h"

#include "core/service/internal/frames.h"

namespace quillory_core::service::client {
namespace {

std::optional<wire::StreamCaps> select_stream_caps(Message& m) {
  auto* caps = std::get_if<msg::StreamCaps>(&m);
  if (caps == nullptr) return std::nullopt;
  return std::move(caps->caps);
}

}  // namespace

// Each frame is encoded before the call returns, so borrowed values are read
// while the caller still holds them.

asio::awaitable<SendResult> request_stream(Transport& t, const wire::StreamReq& req) {
  return t.send(internal::start_stream_frame(req));
}

asio::awaitable<SendResult> send_keepalive(Transport& t) { return t.send(internal::message_frame(msg::Ping{})); }

asio::awaitable<SendResult> send_data(Transport& t, const wire::DataMsg& data) {
  return t.send(internal::data_frame(data));
}

asio::awaitable<SendResult> send_input(Transport& t, const wire::InputEvent& event) {
  return t.send(internal::input_frame(event));
}

asio::awaitable<SendResult> send_bye(Transport& t) { return t.send(internal::message_frame(msg::Bye{})); }

asio::awaitable<SendResult> send_window_query(Transport& t) {
  return t.send(internal::message_frame(msg::QueryWindows{}));
}

asio::awaitable<std::expected<wire::StreamCaps, ConnError>> query_stream_caps(Transport& t,
                                                                             quillory_base::rt::Clock& clock) {
  return query_reply<wire::StreamCaps>(t, internal::message_frame(msg::QueryStreamCaps{}), &select_stream_caps,
                                       clock);
}

}  // namespace quillory_core::service::client
