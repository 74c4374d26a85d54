#include "proto/wire.h"

#include <algorithm>

#include "base/text/text.h"

namespace quillory_proto::wire {

std::string_view error_text(DecodeError e) {
  switch (e) {
    case DecodeError::Truncated: return "datagram ends before the message is complete";
    case DecodeError::BadTag: return "variant tag out of range";
    case DecodeError::BadBool: return "bool byte is not 0 or 1";
    case DecodeError::BadUtf8: return "text is not UTF-8";
  }
  return "unknown decode error";
}

bool is_utf8(ByteView b) {
  return quillory_base::text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void Writer::need(std::size_t n) const {
  if (out_.size() - pos_ < n) throw std::logic_error("protocol messages are always serializable");
}

void Writer::fixed(ByteView b) {
  need(b.size());
  if (!b.empty()) std::copy(b.begin(), b.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ += b.size();
}

void Writer::put_le(uint64_t v, std::size_t n) {
  need(n);
  for (std::size_t i = 0; i < n; ++i) out_[pos_ + i] = static_cast<uint8_t>(v >> (8 * i));
  pos_ += n;
}

ByteView Reader::take(std::size_t n) {
  if (error_) return {};
  if (remaining() < n) {
    fail(DecodeError::Truncated);
    return {};
  }
  ByteView out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint64_t Reader::get_le(std::size_t n) {
  ByteView b = take(n);
  uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

bool Reader::boolean() {
  const uint8_t v = u8();
  if (v > 1) fail(DecodeError::BadBool);
  return v == 1;
}

bool Reader::flag() {
  const uint8_t v = u8();
  if (v > 1) fail(DecodeError::BadTag);
  return v == 1;
}

uint32_t Reader::tag(uint32_t count) {
  const uint32_t v = u32();
  if (!ok()) return count;
  if (v >= count) {
    fail(DecodeError::BadTag);
    return count;
  }
  return v;
}

ByteView Reader::bytes() {
  const uint64_t len = u64();
  if (!ok()) return {};
  // Checked against what is left before anything is viewed or allocated.
  if (len > remaining()) {
    fail(DecodeError::Truncated);
    return {};
  }
  return take(static_cast<std::size_t>(len));
}

std::string_view Reader::text() {
  ByteView b = bytes();
  if (!ok()) return {};
  if (!is_utf8(b)) {
    fail(DecodeError::BadUtf8);
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace quillory_proto::wire
