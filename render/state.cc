#include "render/state.h"

#include <algorithm>
#include <chrono>

#include "base/text/text.h"

namespace quillory_render {

// The steady clock itself rather than a clock object: nothing to destroy, so
// it may be read at any moment of the process, exit included.
std::uint64_t mono_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - origin;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

RendererState& shared_state() {
  static RendererState* const state = new RendererState;  // never destroyed (see the header)
  return *state;
}

void HintSlot::set_banner(std::string_view text, std::uint64_t now_ms) {
  const auto trimmed = quillory_base::text::trim(text);
  std::lock_guard lock(mu_);
  if (trimmed.empty()) {
    slot_.reset();
  } else {
    slot_ = Hint{std::string(trimmed), now_ms, kBannerSeconds};
  }
}

void HintSlot::show_toast(std::string_view text, std::uint64_t now_ms) {
  const auto trimmed = quillory_base::text::trim(text);
  if (trimmed.empty()) return;
  std::lock_guard lock(mu_);
  slot_ = Hint{std::string(trimmed), now_ms, kToastSeconds};
}

void HintSlot::arm_hint(std::string_view word, std::uint64_t now_ms) {
  const auto text = word == "engage" ? kEngageHint : kClickHint;
  std::lock_guard lock(mu_);
  slot_ = Hint{std::string(text), now_ms, kHintSeconds};
}

std::optional<HintSlot::Shown> HintSlot::hint_now(std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  const double elapsed = static_cast<double>(now_ms - std::min(now_ms, slot_->start_ms)) / 1000.0;
  if (elapsed >= slot_->duration_s) {
    slot_.reset();
    return std::nullopt;
  }
  const double left = slot_->duration_s - elapsed;
  return Shown{slot_->text, static_cast<float>(std::min(left * 2.0, 1.0))};
}

std::optional<Hint> HintSlot::peek() const {
  std::lock_guard lock(mu_);
  return slot_;
}

void CursorState::move_to(CursorPos pos) {
  std::lock_guard lock(pos_mu_);
  pos_ = pos;
}

void CursorState::hide() {
  std::lock_guard lock(pos_mu_);
  pos_.reset();
}

void CursorState::clear() {
  hide();
  {
    std::lock_guard lock(image_mu_);
    image_.reset();
  }
  ++generation_;
}

bool CursorState::load_image(std::string_view payload) {
  auto image = parse_cursor_img(payload);
  if (!image) return false;
  {
    std::lock_guard lock(image_mu_);
    image_ = std::move(image);
  }
  ++generation_;
  return true;
}

std::optional<CursorPos> CursorState::position() const {
  std::lock_guard lock(pos_mu_);
  return pos_;
}

std::optional<CursorImage> CursorState::image() const {
  std::lock_guard lock(image_mu_);
  return image_;
}

}  // namespace quillory_render
