#pragma once

// The overlay drawn over the video: the switching panel, the stalled panel,
// the one overlay text (banner, toast or hint) and the locally drawn cursor,
// painted with an immediate-mode GUI and its OpenGL ES 2 painter.
//
//   auto overlay = Overlay::create();               // GL context current
//   OverlayContent c{switching, stalled, state.HINT.hint_now(now), cursor_px, tex};
//   if (c.any()) overlay->paint(win_w, win_h, c);   // after the video, before the swap
//
// Main thread only.

#include <GLES2/gl2.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "render/side_cursor.h"
#include "render/state.h"

struct ImFont;
struct ImGuiContext;

namespace quillory_render {

// The panel typeface, with the "—", "…" and "·" the panel texts use.
inline constexpr const char* kOverlayFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline constexpr std::string_view kSwitchingText = "Switching screen\u2026";
inline constexpr std::string_view kStalledText = "Stream stopped \u2014 the host may have stopped screen sharing.";

// What one GUI pass draws, in this order.
struct OverlayContent {
  bool switching = false;
  bool stalled = false;  // shown only when not switching
  std::optional<HintSlot::Shown> text;
  std::optional<PixelRect> cursor;  // window pixels, y from the top
  GLuint cursor_texture = 0;

  // Whether a GUI pass is needed at all.
  bool any() const { return switching || stalled || text || (cursor && cursor_texture); }
};

class Overlay {
 public:
  // The GUI context, its font and its GL painter; the error names the step.
  static std::expected<std::unique_ptr<Overlay>, std::string> create();
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // One GUI pass over a win_w × win_h window (GL viewport set to all of it).
  void paint(int win_w, int win_h, const OverlayContent& content);

 private:
  Overlay() = default;
  ImGuiContext* ctx_ = nullptr;
  ImFont* font_ = nullptr;
  bool painter_ = false;
  double last_time_ = 0;
};

}  // namespace quillory_render
