#include "core/service/frame.h"

#include <algorithm>
#include <string>

namespace quillory_core::service {
namespace {

Frame json_frame(const Message& m) {
  std::string text;
  text.reserve(kMessageBufferCapacity);
  append_json(text, m);
  Frame out;
  out.reserve(std::max(kMessageBufferCapacity, text.size()));
  out.assign(text.begin(), text.end());
  return out;
}

}  // namespace

std::optional<Frame> binary_frame(const wire::DataMsg& data) {
  if (const auto* f = std::get_if<wire::data::FileBin>(&data)) return media::file_chunk_frame(f->id, f->index, f->data);
  if (const auto* t = std::get_if<wire::data::TermData>(&data)) return media::term_frame(t->id, t->seq, t->data);
  if (const auto* w = std::get_if<wire::data::FwdData>(&data)) return media::fwd_frame(w->id, w->seq, w->data);
  return std::nullopt;
}

Frame into_frame(const Message& m) {
  if (const auto* d = std::get_if<msg::Data>(&m)) {
    if (auto frame = binary_frame(d->data)) return std::move(*frame);
  }
  return json_frame(m);
}

Frame into_frame(Message&& m) {
  const Message& view = m;
  return into_frame(view);
}

}  // namespace quillory_core::service
