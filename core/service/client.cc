#include "core/service/client.h"

#include "core/service/dec.h"

namespace quillory_core::service::client {

std::optional<wire::DataMsg> decode_data(std::span<const std::uint8_t> payload) {
  auto m = dec(payload);
  if (!m) return std::nullopt;
  auto* data = std::get_if<msg::Data>(&*m);
  if (data == nullptr) return std::nullopt;
  return std::move(data->data);
}

HostFrame decode_host_frame(std::span<const std::uint8_t> payload) {
  auto m = dec(payload);
  if (!m) return OtherFrame{};
  if (auto* data = std::get_if<msg::Data>(&*m)) return std::move(data->data);
  if (std::holds_alternative<msg::Pong>(*m)) return msg::Pong{};
  if (std::holds_alternative<msg::Bye>(*m)) return msg::Bye{};
  if (auto* windows = std::get_if<msg::Windows>(&*m)) return std::move(windows->windows);
  return OtherFrame{};
}

bool is_bye(std::span<const std::uint8_t> payload) {
  auto m = dec(payload);
  return m && std::holds_alternative<msg::Bye>(*m);
}

}  // namespace quillory_core::service::client
