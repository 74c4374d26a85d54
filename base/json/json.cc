#include "base/json/json.h"

#include "base/text/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillory_base::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace internal {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using quillory_base::text::append_utf8;

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) { return quillory_base::text::sequence_length(s, i); }


// Shortest round-trip text of a finite float, with ".0" when it would read as an integer.
template <class F>
std::size_t float_chars(char* buf, std::size_t size, F f) {
  auto [end, ec] = std::to_chars(buf, buf + size - 2, f);
  (void)ec;
  std::size_t n = static_cast<std::size_t>(end - buf);
  if (std::memchr(buf, '.', n) == nullptr && std::memchr(buf, 'e', n) == nullptr) {
    buf[n++] = '.';
    buf[n++] = '0';
  }
  return n;
}

// Reads the double of a number token; false when it is too large for a double.
bool token_double(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (!tiny) return false;
    out = text.front() == '-' ? -0.0 : 0.0;
    return true;
  }
  return ec == std::errc();
}

}  // namespace

std::string expected_one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "there are no variants";
  const auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 1) return "expected " + quoted(names[0]);
  if (count == 2) return "expected " + quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

bool number_to_double(std::string_view text, double& out) { return token_double(text, out); }

std::string float_text(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[40];
  return std::string(buf, float_chars(buf, sizeof buf, d));
}

// ---- Reader ---------------------------------------------------------------

bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
    error_pos_ = pos_;
  }
  return false;
}

Error Reader::error() const {
  Error e{error_};
  const std::size_t upto = std::min(error_pos_, text_.size());
  e.line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < upto; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  // 1-based column of the byte where reading stopped (one past the end at the end).
  e.column = upto - line_start + (upto < text_.size() ? 1 : 0);
  return e;
}

bool Reader::expect(char c) {
  if (eat(c)) return true;
  if (at_end()) return fail("EOF while parsing a value");
  return fail(std::string("expected `") + c + "`");
}

bool Reader::next(char close) {
  const char c = peek();
  if (c == ',') {
    ++pos_;
    return true;
  }
  if (c == close) {
    ++pos_;
    return false;
  }
  if (at_end()) return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
}

bool Reader::enter() {
  if (depth_ + 1 >= kMaxDepth) return fail("recursion limit exceeded");
  ++depth_;
  return true;
}

bool Reader::finish() {
  if (!at_end()) return fail("trailing characters");
  return !failed_;
}

bool Reader::literal(std::string_view word) {
  if (text_.substr(pos_, std::min(word.size(), end_ - pos_)) != word) {
    return fail(pos_ + word.size() > end_ ? "EOF while parsing a value" : "expected ident");
  }
  pos_ += word.size();
  return true;
}

bool Reader::boolean(bool& out) {
  switch (peek()) {
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    default: return invalid_type("a boolean");
  }
}

bool Reader::null() {
  if (peek() != 'n') return invalid_type("null");
  return literal("null");
}

bool Reader::hex4(std::uint32_t& out) {
  if (pos_ + 4 > end_) {
    pos_ = end_;
    return fail("EOF while parsing a string");
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const auto v = quillory_base::text::hex_value(text_[pos_++]);
    if (!v) return fail("invalid escape");
    out = out * 16 + *v;
  }
  return true;
}

bool Reader::string_body(std::string_view& out, bool* escaped) {
  const std::size_t start = pos_;
  bool copying = false;
  std::size_t run = start;  // start of the bytes not yet copied to scratch_
  while (true) {
    if (pos_ >= end_) return fail("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      if (copying) {
        scratch_.append(text_.substr(run, pos_ - run));
        out = scratch_;
      } else {
        out = text_.substr(start, pos_ - start);
      }
      ++pos_;
      if (escaped != nullptr) *escaped = copying;
      return true;
    }
    if (b < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (b >= 0x80) {
      const std::size_t n = utf8_length(text_.substr(0, end_), pos_);
      if (n == 0) return fail("invalid unicode code point");
      pos_ += n;
      continue;
    }
    if (b != '\\') {
      ++pos_;
      continue;
    }
    if (!copying) {
      copying = true;
      scratch_.clear();
    }
    scratch_.append(text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= end_) return fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        std::uint32_t c;
        if (!hex4(c)) return false;
        if (c >= 0xDC00 && c <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
        if (c >= 0xD800 && c <= 0xDBFF) {
          std::uint32_t low;
          if (pos_ + 2 > end_ || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, static_cast<char32_t>(c));
        break;
      }
      default: return fail("invalid escape");
    }
    run = pos_;
  }
}

bool Reader::string_view(std::string_view& out, bool* escaped) {
  if (peek() != '"') return invalid_type("a string");
  ++pos_;
  return string_body(out, escaped);
}

bool Reader::string(std::string& out) {
  std::string_view v;
  if (!string_view(v)) return false;
  out.assign(v);
  return true;
}

bool Reader::key(std::string_view& out) {
  const char c = peek();
  if (c != '"') {
    if (at_end()) return fail("EOF while parsing an object");
    return fail(c == '}' ? "trailing comma" : "key must be a string");
  }
  ++pos_;
  if (!string_body(out, nullptr)) return false;
  return expect(':');
}

bool Reader::number(Number& out) {
  const std::size_t start = pos_;
  const bool negative = pos_ < end_ && text_[pos_] == '-';
  if (negative) ++pos_;
  const auto digit = [&] { return pos_ < end_ && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) return fail(pos_ >= end_ ? "EOF while parsing a value" : "invalid number");
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (digit()) return fail("invalid number");
  } else {
    while (digit()) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool is_float = overflow;
  if (pos_ < end_ && text_[pos_] == '.') {
    ++pos_;
    if (!digit()) return fail(pos_ >= end_ ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++pos_;
    is_float = true;
  }
  if (pos_ < end_ && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < end_ && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit()) return fail(pos_ >= end_ ? "EOF while parsing a value" : "invalid number");
    while (digit()) ++pos_;
    is_float = true;
  }
  out.text = text_.substr(start, pos_ - start);
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |i64 min|
  if (is_float || (negative && (magnitude == 0 || magnitude > kMinMagnitude))) {
    out.kind = Number::Float;
  } else if (negative) {
    out.kind = Number::Negative;
    out.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                       : -static_cast<std::int64_t>(magnitude);
  } else {
    out.kind = Number::Unsigned;
    out.u = magnitude;
  }
  return true;
}

bool Reader::skip_value() {
  std::string open;  // the closing bracket of every open container
  for (;;) {
    const char c = peek();
    std::string_view ignored;
    switch (c) {
      case '{':
        ++pos_;
        if (eat('}')) break;
        open.push_back('}');
        if (!key(ignored)) return false;
        continue;
      case '[':
        ++pos_;
        if (eat(']')) break;
        open.push_back(']');
        continue;
      case '"':
        if (!string_view(ignored)) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number n;
          if (!number(n)) return false;
          break;
        }
        return fail(at_end() ? "EOF while parsing a value" : "expected value");
    }
    for (;;) {
      if (open.empty()) return true;
      const char close = open.back();
      if (next(close)) {
        if (close == '}' && !key(ignored)) return false;
        break;
      }
      if (failed_) return false;
      open.pop_back();
    }
  }
}

bool Reader::invalid_value_int(const Number& n, std::string_view expected) {
  return fail("invalid value: integer `" + std::string(n.text) + "`, expected " +
              std::string(expected));
}

bool Reader::invalid_type(std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  const char c = peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!string(s)) return false;
      return fail("invalid type: string \"" + s + "\"" + tail);
    }
    case 't':
    case 'f': {
      bool b;
      if (!boolean(b)) return false;
      return fail(std::string("invalid type: boolean `") + (b ? "true" : "false") + "`" + tail);
    }
    case 'n':
      if (!literal("null")) return false;
      return fail("invalid type: null" + tail);
    case '[': return fail("invalid type: sequence" + tail);
    case '{': return fail("invalid type: map" + tail);
    case 0:
      if (at_end()) return fail("EOF while parsing a value");
      break;
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!number(n)) return false;
    if (n.kind == Number::Float) {
      double d = 0;
      if (!token_double(n.text, d)) return fail("number out of range");
      return fail("invalid type: floating point `" + float_text(d) + "`" + tail);
    }
    return fail("invalid type: integer `" + std::string(n.text) + "`" + tail);
  }
  return fail("expected value");
}

// ---- Typed leaves ---------------------------------------------------------

bool read_float(Reader& r, double& out) {
  const char c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f64");
  Number n;
  if (!r.number(n)) return false;
  if (!token_double(n.text, out)) return r.fail("number out of range");
  return true;
}

bool read_float(Reader& r, float& out) {
  const char c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f32");
  Number n;
  if (!r.number(n)) return false;
  // Rounded once, from the decimal text, to the nearest f32.
  auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
  (void)end;
  if (ec == std::errc()) return true;
  double d = 0;
  if (!token_double(n.text, d)) return r.fail("number out of range");
  if (std::fabs(d) >= 1.0) return r.fail("number out of range");
  out = static_cast<float>(d);  // below the smallest f32: zero of that sign
  return true;
}

bool read_char(Reader& r, char32_t& out) {
  if (r.peek() != '"') return r.invalid_type("a character");
  std::string_view s;
  if (!r.string_view(s)) return false;
  std::size_t n = 0;
  if (!s.empty()) n = static_cast<unsigned char>(s[0]) < 0x80 ? 1 : utf8_length(s, 0);
  if (s.empty() || n != s.size()) {
    return r.fail("invalid value: string \"" + std::string(s) + "\", expected a character");
  }
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1: out = b(0); break;
    case 2: out = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: out = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      out = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return true;
}

bool read_dynamic(Reader& r, Value& v) {
  const char c = r.peek();
  switch (c) {
    case '{': {
      if (!r.enter()) return false;
      r.expect('{');
      v = Value::object();
      if (!read_members(r, v.get_ref<Value::object_t&>(), [](Reader& in, Value& m) { return read_dynamic(in, m); })) {
        return false;
      }
      r.leave();
      return true;
    }
    case '[': {
      if (!r.enter()) return false;
      r.expect('[');
      v = Value::array();
      if (!read_items(r, ']', [&] { return read_dynamic(r, v.get_ref<Value::array_t&>().emplace_back()); })) {
        return false;
      }
      r.leave();
      return true;
    }
    case '"': {
      std::string s;
      if (!r.string(s)) return false;
      v = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!r.boolean(b)) return false;
      v = b;
      return true;
    }
    case 'n':
      v = nullptr;
      return r.null();
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!r.number(n)) return false;
    if (n.kind == Number::Unsigned) {
      v = n.u;
    } else if (n.kind == Number::Negative) {
      v = n.i;
    } else {
      double d = 0;
      if (!token_double(n.text, d)) return r.fail("number out of range");
      v = d;
    }
    return true;
  }
  return r.fail(r.at_end() ? "EOF while parsing a value" : "expected value");
}

int find_tag(Reader r, std::string_view key, std::string& tag, std::string& error) {
  r.expect('{');
  int found = 0;
  read_items(r, '}', [&] {
    std::string_view k;
    if (!r.key(k)) return false;
    if (k != key) return r.skip_value();
    if (found != 0) return r.fail("duplicate field `" + std::string(key) + "`");
    if (!r.string(tag)) return false;
    found = 1;
    return true;
  });
  if (r.failed()) {
    error = r.error().message;
    return -1;
  }
  return found;
}

// ---- Writer ---------------------------------------------------------------

void Writer::integer(std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::integer(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
}

void Writer::number(double d) {
  if (!std::isfinite(d)) {
    out_.append(options_.non_finite == NonFinite::Zero ? "0.0" : "null");
    return;
  }
  char buf[40];
  out_.append(buf, float_chars(buf, sizeof buf, d));
}

void Writer::number(float f) {
  if (!std::isfinite(f)) {
    out_.append(options_.non_finite == NonFinite::Zero ? "0.0" : "null");
    return;
  }
  char buf[40];
  out_.append(buf, float_chars(buf, sizeof buf, f));
}

void Writer::string(std::string_view s) {
  out_.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\' && b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
    }
    out_.append(s.substr(run, i - run));
    switch (b) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\f': out_.append("\\f"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default:
        if (b < 0x20) {
          out_.append("\\u00");
          const std::uint8_t byte = b;
          quillory_base::text::append_hex(out_, {&byte, 1});
        } else {
          out_.append(kReplacement);  // a byte that is not UTF-8
        }
    }
    ++i;
    run = i;
  }
  out_.append(s.substr(run));
  out_.push_back('"');
}

void Writer::character(char32_t c) {
  std::string s;
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    s = kReplacement;
  } else {
    append_utf8(s, c);
  }
  string(s);
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(2 * level_), ' ');
}

void Writer::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (options_.pretty) newline();
  string(k);
  out_.push_back(':');
  if (options_.pretty) out_.push_back(' ');
}

void Writer::element() {
  if (!first_) out_.push_back(',');
  first_ = false;
  if (options_.pretty) newline();
}

void Writer::close(char c) {
  --level_;
  if (options_.pretty && !first_) newline();
  out_.push_back(c);
  first_ = false;
}

void write_dynamic(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.get_ref<const Value::object_t&>()) {
        w.key(k);
        write_dynamic(w, e);
      }
      w.end_object();
      return;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& e : v.get_ref<const Value::array_t&>()) {
        w.element();
        write_dynamic(w, e);
      }
      w.end_array();
      return;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); return;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); return;
    case Value::value_t::number_integer: w.integer(v.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: w.integer(v.get<std::uint64_t>()); return;
    case Value::value_t::number_float: w.number(v.get<double>()); return;
    case Value::value_t::binary:
      w.begin_array();
      for (auto b : v.get_binary()) {
        w.element();
        w.integer(static_cast<std::uint64_t>(b));
      }
      w.end_array();
      return;
    case Value::value_t::null:
    case Value::value_t::discarded: w.null(); return;
  }
}

}  // namespace internal
}  // namespace quillory_base::json
