#include "core/service/internal/frames.h"

#include <string>
#include <string_view>

namespace quillory_core::service::internal {
namespace {

constexpr std::uint8_t kFileChunkKind = 6;
constexpr std::uint8_t kTermDataKind = 12;
constexpr std::uint8_t kFwdDataKind = 13;
constexpr std::size_t kBinaryHeaderBytes = 9;

// Non-finite floats go as 0.0, as every service message does.
constexpr json::WriteOptions kWriteOptions{.non_finite = json::NonFinite::Zero};

Frame to_frame(const std::string& text) { return Frame(text.begin(), text.end()); }

void put_be32(Frame& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

Frame binary_frame(std::uint8_t kind, std::uint32_t a, std::uint32_t b, const std::vector<std::uint8_t>& bytes) {
  Frame out;
  out.reserve(kBinaryHeaderBytes + bytes.size());
  out.push_back(kind);
  put_be32(out, a);
  put_be32(out, b);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// `{"<name>":<value>}`, the external tagging of a one-value message.
template <class T>
Frame tagged(std::string_view name, const T& value) {
  std::string text;
  text.reserve(kMessageBufferCapacity);
  text += "{\"";
  text += name;
  text += "\":";
  json::append(text, value, kWriteOptions);
  text += '}';
  return to_frame(text);
}

}  // namespace

Frame message_frame(const Message& m) { return to_frame(to_json(m)); }

Frame start_stream_frame(const wire::StreamReq& req) { return tagged("StartStream", req); }

Frame data_frame(const wire::DataMsg& data) {
  if (const auto* f = std::get_if<wire::data::FileBin>(&data)) return binary_frame(kFileChunkKind, f->id, f->index, f->data);
  if (const auto* t = std::get_if<wire::data::TermData>(&data)) return binary_frame(kTermDataKind, t->id, t->seq, t->data);
  if (const auto* d = std::get_if<wire::data::FwdData>(&data)) return binary_frame(kFwdDataKind, d->id, d->seq, d->data);
  return tagged("Data", data);
}

}  // namespace quillory_core::service::internal
