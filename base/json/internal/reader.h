// The token reader under the typed JSON readers: a cursor over the input text
// that reads one token at a time and keeps the first error. Every reading
// function returns false once an error is set; callers return at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"

namespace quillory_base::json::internal {

struct Number {
  enum Kind : std::uint8_t { Unsigned, Negative, Float } kind = Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  std::string_view text;  // the token as written (for floats and messages)
};

class Reader {
 public:
  // Reads text[begin, end); positions in errors count from the start of text.
  explicit Reader(std::string_view text) : text_(text), pos_(0), end_(text.size()) {}
  Reader(std::string_view text, std::size_t begin, std::size_t end, std::size_t depth)
      : text_(text), pos_(begin), end_(end), depth_(depth) {}

  // Skips white space; the next byte, or 0 at the end. A NUL byte in the
  // text also reads as 0: at_end() tells the two apart.
  char peek() {
    while (pos_ < end_) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++pos_;
    }
    return 0;
  }
  // Skips white space; true when nothing is left (a NUL byte is not the end).
  bool at_end() {
    peek();
    return pos_ >= end_;
  }
  // Consumes `c` if it is the next byte after white space.
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool expect(char c);

  // After an element or member: true at ',' (consumed), false at `close`
  // (consumed) or on an error (failed() tells them apart).
  bool next(char close);

  // A JSON string. The view points into the input when the string has no
  // escape sequence (then *escaped is false), else into a buffer that the next
  // string read reuses.
  bool string_view(std::string_view& out, bool* escaped = nullptr);
  bool string(std::string& out);
  // A member key and the colon after it.
  bool key(std::string_view& out);
  bool number(Number& out);
  bool boolean(bool& out);
  bool null();
  // Skips one well-formed value of any depth without recursion.
  bool skip_value();
  // Opens one nesting level; refused at kMaxDepth.
  bool enter();
  void leave() { --depth_; }
  std::size_t depth() const { return depth_; }
  // Only white space remains.
  bool finish();

  // Sets the error (the first one wins) and returns false.
  bool fail(std::string message);
  // "invalid type: <what the next value is>, expected <expected>".
  bool invalid_type(std::string_view expected);
  bool invalid_value_int(const Number& n, std::string_view expected);
  bool failed() const { return failed_; }
  Error error() const;

  std::string_view text() const { return text_; }
  std::size_t pos() const { return pos_; }
  std::size_t end() const { return end_; }

 private:
  bool literal(std::string_view word);
  bool string_body(std::string_view& out, bool* escaped);
  bool skip_string();
  bool hex4(std::uint32_t& out);

  std::string_view text_;
  std::size_t pos_;
  std::size_t end_;
  std::size_t depth_ = 0;
  bool failed_ = false;
  std::size_t error_pos_ = 0;
  std::string error_;
  std::string scratch_;
};

// The elements of an array or the members of an object, after its opening
// byte: `each` reads one (false on an error) until `close`. True once `close`
// is consumed; the caller makes its own checks then and leave()s the level it
// entered.
template <class Each>
bool read_items(Reader& r, char close, Each&& each) {
  if (r.eat(close)) return true;
  do {
    if (!each()) return false;
  } while (r.next(close));
  return !r.failed();
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" as in unknown-variant errors.
std::string expected_one_of(const std::string_view* names, std::size_t count);
// The shortest text that reads back as `d`, with ".0" when it looks like an integer.
std::string float_text(double d);
// The double of a number token; false when it is too large for a double.
bool number_to_double(std::string_view text, double& out);

}  // namespace quillory_base::json::internal
