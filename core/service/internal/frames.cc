#include "core/service/internal/frames.h"

#include <string>
#include <string_view>

#include "core/service/frame.h"

namespace quillory_core::service::internal {
namespace {

// Non-finite floats go as 0.0, as every service message does.
constexpr json::WriteOptions kWriteOptions{.non_finite = json::NonFinite::Zero};

Frame to_frame(const std::string& text) { return Frame(text.begin(), text.end()); }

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

Frame input_frame(const wire::InputEvent& event) { return tagged("Input", event); }

Frame data_frame(const wire::DataMsg& data) {
  if (auto binary = binary_frame(data)) return std::move(*binary);
  return tagged("Data", data);
}

}  // namespace quillory_core::service::internal
