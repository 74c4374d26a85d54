#include "core/service/dec.h"

#include <string_view>

#include "core/service/media.h"

namespace quillory_core::service {
namespace {

template <class D>
Message binary(const media::ServiceHeader& h, std::span<const std::uint8_t> p) {
  D d;
  d.id = h.id;
  if constexpr (requires { d.index; }) {
    d.index = h.second;
  } else {
    d.seq = h.second;
  }
  d.data.assign(p.begin() + media::kServiceFrameHeader, p.end());
  return msg::Data{wire::DataMsg{std::move(d)}};
}

}  // namespace

std::optional<Message> dec(std::span<const std::uint8_t> payload, json::Error* error) {
  if (const auto h = media::service_header(payload)) {
    switch (h->kind) {
      case media::kFileChunkKind: return binary<wire::data::FileChunk>(*h, payload);
      case media::kTermDataKind: return binary<wire::data::TermData>(*h, payload);
      case media::kFwdDataKind: return binary<wire::data::FwdData>(*h, payload);
      default: break;
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return read_message(text, error);
}

}  // namespace quillory_core::service
