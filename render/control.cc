#include "render/control.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/text/text.h"
#include "render/output.h"
#include "render/video.h"
#include "render/words.h"

namespace quillory_render::control {
namespace {

// One parsed line: its words (verb first) and the text after its first space.
struct Line {
  std::vector<std::string_view> words;
  std::string_view rest;
  std::uint64_t now_ms;

  std::optional<std::string_view> word(std::size_t i) const {
    if (i >= words.size()) return std::nullopt;
    return words[i];
  }
};

using Handler = void (*)(RendererState&, const Line&);

void on_pace(RendererState& s, const Line& l) {
  if (auto w = l.word(1)) s.PACE = words::is_true_word(*w);
}

void on_hide(RendererState& s, const Line&) { s.IDLE = true; }

void on_show(RendererState& s, const Line&) {
  s.IDLE = false;
  s.RESET_VIEW = true;
}

void on_hint(RendererState& s, const Line& l) { s.HINT.arm_hint(l.word(1).value_or(""), l.now_ms); }

void on_hold(RendererState& s, const Line& l) {
  auto w = l.word(1);
  if (!w) return;
  if (auto ms = words::parse_unsigned(*w)) video::hold_for_ms(s, *ms, l.now_ms);
}

void on_mode(RendererState& s, const Line& l) {
  if (auto w = l.word(1)) s.PACE_CEIL = *w == "remote" ? kRemotePaceCeil : kGamePaceCeil;
}

void on_toast(RendererState& s, const Line& l) { s.HINT.show_toast(l.rest, l.now_ms); }

void on_banner(RendererState& s, const Line& l) { s.HINT.set_banner(l.rest, l.now_ms); }

// A cursor fraction; NaN is refused (it would place the cursor nowhere).
std::optional<float> fraction(std::optional<std::string_view> word) {
  if (!word) return std::nullopt;
  auto v = words::parse_decimal(*word);
  if (!v || std::isnan(*v)) return std::nullopt;
  return static_cast<float>(std::clamp(*v, 0.0, 1.0));
}

void on_cursor(RendererState& s, const Line& l) {
  auto x = fraction(l.word(1));
  auto y = fraction(l.word(2));
  if (x && y) s.CURSOR.move_to({*x, *y});
}

void on_reopen(RendererState& s, const Line& l) {
  auto w = l.word(1);
  if (!w) return;
  s.CURSOR.clear();
  video::request_reopen(s, std::string(*w), l.now_ms);
}

void on_engaged(RendererState& s, const Line& l) {
  if (auto w = l.word(1)) s.ENGAGED_R = words::is_true_word(*w);
}

void on_maxdelay(RendererState& s, const Line& l) {
  auto w = l.word(1);
  if (!w) return;
  if (auto us = words::parse_unsigned(*w)) s.MAX_DELAY_US = *us;
}

void on_rtt(RendererState& s, const Line& l) {
  auto w = l.word(1);
  if (w && words::parse_decimal(*w)) s.RTT_AT_MS = l.now_ms;
}

void on_fit(RendererState& s, const Line& l) {
  auto w = l.word(1);
  if (!w) return;
  const FitMode mode = *w == "original" ? FitMode::Original : *w == "stretch" ? FitMode::Stretch : FitMode::Letterbox;
  s.FIT_MODE = static_cast<std::uint8_t>(mode);
}

void on_viewrect(RendererState&, const Line&) {}

void on_cursorimg(RendererState& s, const Line& l) { s.CURSOR.load_image(l.rest); }

void on_cursorhide(RendererState& s, const Line&) { s.CURSOR.hide(); }

struct Verb {
  std::string_view name;
  Handler handler;
};

constexpr std::array kVerbs = {
    Verb{"pace", on_pace},         Verb{"hide", on_hide},           Verb{"show", on_show},
    Verb{"hint", on_hint},         Verb{"hold", on_hold},           Verb{"mode", on_mode},
    Verb{"toast", on_toast},       Verb{"banner", on_banner},       Verb{"cursor", on_cursor},
    Verb{"reopen", on_reopen},     Verb{"engaged", on_engaged},     Verb{"maxdelay", on_maxdelay},
    Verb{"rtt", on_rtt},           Verb{"fit", on_fit},             Verb{"viewrect", on_viewrect},
    Verb{"cursorimg", on_cursorimg}, Verb{"cursorhide", on_cursorhide},
};

constexpr auto kVerbNames = [] {
  std::array<std::string_view, kVerbs.size()> names{};
  for (std::size_t i = 0; i < kVerbs.size(); ++i) names[i] = kVerbs[i].name;
  return names;
}();

}  // namespace

std::span<const std::string_view> verbs() { return kVerbNames; }

bool apply_line(RendererState& state, std::string_view text, std::uint64_t now_ms) {
  if (text.ends_with('\r')) text.remove_suffix(1);
  if (!quillory_base::text::is_valid_utf8(text)) return false;
  Line line{words::split(text), {}, now_ms};
  if (line.words.empty()) return true;
  const std::string_view verb = line.words[0];
  if (verb.size() < kMinVerbBytes || verb.size() > kMaxVerbBytes) return true;
  const auto space = text.find(' ');
  line.rest = space == std::string_view::npos ? text.substr(text.size()) : text.substr(space + 1);
  for (const Verb& v : kVerbs) {
    if (v.name == verb) {
      v.handler(state, line);
      break;
    }
  }
  return true;
}

LineRead read_line(std::istream& in, std::vector<char>& line, std::size_t max) {
  using Traits = std::istream::traits_type;
  line.clear();
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return LineRead::End;
  bool any = false;
  bool too_long = false;
  for (Traits::int_type c = buf->sbumpc(); !Traits::eq_int_type(c, Traits::eof()); c = buf->sbumpc()) {
    any = true;
    const char ch = Traits::to_char_type(c);
    if (ch == '\n') break;
    if (too_long) continue;
    if (line.size() == max) {
      too_long = true;
      line.clear();
      continue;
    }
    // Grown by hand: the vector's own doubling could reserve past `max`.
    if (line.size() == line.capacity()) line.reserve(std::min(max, std::max<std::size_t>(64, 2 * line.capacity())));
    line.push_back(ch);
  }
  if (!any) return LineRead::End;
  return too_long ? LineRead::TooLong : LineRead::Line;
}

std::size_t run(std::istream& in, RendererState& state) {
  std::vector<char> line;
  std::size_t dropped = 0;
  for (;;) {
    switch (read_line(in, line, kMaxLineBytes)) {
      case LineRead::End: return dropped;
      case LineRead::TooLong:
        ++dropped;
        diag("control: dropped a line longer than " + std::to_string(kMaxLineBytes) + " bytes (" +
             std::to_string(dropped) + " so far)");
        continue;
      case LineRead::Line:
        if (!apply_line(state, std::string_view(line.data(), line.size()), mono_ms())) return dropped;
        continue;
    }
  }
}

}  // namespace quillory_render::control
