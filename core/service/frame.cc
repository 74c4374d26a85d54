#include "core/service/frame.h"

#include <algorithm>
#include <string>

#include "core/service/media.h"

namespace quillory_core::service {
namespace {

// The binary frame of a bulk data message; false for every other message.
template <class M>
bool binary_frame(M&& m, FrameBytes& out) {
  auto* d = std::get_if<msg::Data>(&m);
  if (d == nullptr) return false;
  const wire::DataMsg& data = d->data;
  if (auto* f = std::get_if<wire::data::FileBin>(&data)) {
    out = media::file_chunk_frame(f->id, f->index, f->data);
    return true;
  }
  if (auto* t = std::get_if<wire::data::TermData>(&data)) {
    out = media::term_frame(t->id, t->seq, t->data);
    return true;
  }
  if (auto* w = std::get_if<wire::data::FwdData>(&data)) {
    out = media::fwd_frame(w->id, w->seq, w->data);
    return true;
  }
  return false;
}

FrameBytes json_frame(const Message& m) {
  std::string text;
  text.reserve(kMessageBufferCapacity);
  append_json(text, m);
  FrameBytes out;
  out.reserve(std::max(kMessageBufferCapacity, text.size()));
  out.assign(text.begin(), text.end());
  return out;
}

}  // namespace

FrameBytes into_frame(const Message& m) {
  FrameBytes out;
  if (binary_frame(m, out)) return out;
  return json_frame(m);
}

FrameBytes into_frame(Message&& m) {
  const Message& view = m;
  return into_frame(view);
}

}  // namespace quillory_core::service
