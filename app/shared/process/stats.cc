#include "app/shared/process/stats.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/shared/i18n/i18n.h"

namespace quillory::process::stats {

namespace {
constexpr std::string_view kDot = " \u00b7 ";
}  // namespace

SendResult offer(DataTx& tx, std::string text) {
  auto sent = tx.try_send(wire::DataMsg{wire::data::Stats{std::move(text)}});
  if (sent) return SendResult::Sent;
  return sent.error() == quillory_base::rt::TrySendError::Full ? SendResult::Full : SendResult::Closed;
}

std::string encode_line(std::string_view label, float ms) {
  return fmt::format("{}{}{:.1f} {}", label, kDot, ms, i18n::t("stream.msEncode"));
}

std::function<void(float)> EncodeStats::callback() const {
  return [label = label_, tx = tx_](float ms) mutable { (void)offer(tx, encode_line(*label, ms)); };
}

LiveStats::LiveStats(DataTx tx, std::string label) : shared_(std::make_shared<Shared>()), tx_(std::move(tx)) {
  shared_->label = std::move(label);
}

std::string LiveStats::label() const {
  std::lock_guard lock(shared_->mu);
  return shared_->label;
}

SendResult LiveStats::sample(float ms) { return offer(tx_, encode_line(label(), ms)); }

void LiveStats::replace(std::string text) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->label = text;
  }
  (void)offer(tx_, std::move(text));
}

StreamSummary StreamSummary::make(std::string_view codec_name,
                                  std::optional<std::pair<std::uint32_t, std::uint32_t>> size, std::uint32_t fps,
                                  std::uint32_t requested_fps, std::uint32_t kbps) {
  const auto requested = i18n::t("stream.fpsRequested");
  StreamSummary s;
  s.codec_name = codec_name;
  s.fps_text = fps == requested_fps ? fmt::format("{}fps", fps)
                                    : fmt::format("{}fps ({} {})", fps, requested, requested_fps);
  if (!size) {
    s.size_text = "\u2014";
  } else if (size->second != 0 && size->second != size->first) {
    s.size_text = fmt::format("{}p ({} {}p)", size->first, requested, size->second);
  } else {
    s.size_text = fmt::format("{}p", size->first);
  }
  const float mbit = std::round(static_cast<float>(kbps) / 1000.0f);
  constexpr float kMax = static_cast<float>(std::numeric_limits<std::uint32_t>::max());
  s.mbit_target = mbit <= 0 ? 0 : mbit >= kMax ? std::numeric_limits<std::uint32_t>::max()
                                               : static_cast<std::uint32_t>(mbit);
  return s;
}

std::string StreamSummary::line(std::string_view encoder_label, std::string_view suffix) const {
  return fmt::format("{}{}{}{}{}{}{}{}{}{} {}", codec_name, kDot, encoder_label, suffix, kDot, size_text, kDot,
                     fps_text, kDot, mbit_target, i18n::t("stream.mbitTarget"));
}

}  // namespace quillory::process::stats
