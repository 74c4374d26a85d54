#include "app/shared/util/xrandr.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::util {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The next run of ASCII digits at or after `pos`, which moves past it; empty
// when there is none.
std::string_view next_digit_run(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && !is_ascii_digit(s[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < s.size() && is_ascii_digit(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

std::optional<std::uint32_t> digits_u32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The power of ten of a well-formed decimal number's first non-zero digit
// (0 for "1.5", -3 for "0.00123e0", 310 for "1e310"), saturated far beyond
// the range of double. Only for numbers that are not 0.
long decimal_order(std::string_view s) {
  constexpr long kFar = 100000;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  const std::size_t e = s.find_first_of("eE");
  std::string_view mantissa = s.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (const char c : digits) exponent = std::min(kFar, exponent * 10 + (c - '0'));
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return -kFar;
  const long order = first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
  return order + exponent;
}

// A decimal floating-point number with an optional sign ("+" or "-"),
// exponent, "inf", "infinity" or "nan"; nothing unless all of `s` is one.
std::optional<double> parse_f64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;  // one sign at most
  }
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Out of range is still a number: from_chars leaves v alone then, so the
  // value becomes the infinity or the zero it is closest to.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    const double magnitude = decimal_order(s) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return s.front() == '-' ? -magnitude : magnitude;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Nearest integer, halves away from zero, saturated to 0..4294967295 (NaN is 0).
std::uint32_t round_to_u32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= 0.0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The rate of one token if it marks the current mode and reads as 2 Hz or more.
std::optional<std::uint32_t> current_mode_rate(std::string_view token) {
  if (token.ends_with("*+")) {
    token.remove_suffix(2);
  } else if (token.ends_with('*')) {
    token.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  const auto v = parse_f64(token);
  if (!v) return std::nullopt;
  const std::uint32_t hz = round_to_u32(*v);
  if (hz < 2) return std::nullopt;
  return hz;
}

}  // namespace

std::optional<DisplaySize> current_screen_size(std::string_view out) {
  constexpr std::string_view kMarker = "current";
  const std::size_t at = out.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = out.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(kMarker));
  std::size_t pos = 0;
  const auto width = digits_u32(next_digit_run(rest, pos));
  if (!width) return std::nullopt;
  const auto height = digits_u32(next_digit_run(rest, pos));
  if (!height || *width == 0 || *height == 0) return std::nullopt;
  return DisplaySize{*width, *height};
}

std::optional<std::uint32_t> current_refresh_hz(std::string_view out) {
  std::size_t pos = 0;
  std::size_t token_start = 0;
  while (pos < out.size()) {
    const std::size_t here = pos;
    if (text::is_white_space(text::next_scalar(out, pos))) {
      if (here > token_start)
        if (auto hz = current_mode_rate(out.substr(token_start, here - token_start))) return hz;
      token_start = pos;
    }
  }
  if (out.size() > token_start) return current_mode_rate(out.substr(token_start));
  return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  for (const char c : s)
    if (!is_ascii_digit(c)) return std::nullopt;
  return digits_u32(s);
}

std::optional<std::uint32_t> host_hz_override(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const auto hz = parse_u32(*value);
  if (!hz || *hz == 0) return std::nullopt;
  return hz;
}

std::uint32_t rotation_override(std::optional<std::string_view> value) {
  if (!value) return 0;
  const auto degrees = parse_u32(*value);
  return degrees ? *degrees % 360 : 0;
}

}  // namespace quillory::util
