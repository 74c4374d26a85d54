#pragma once

// What the host tells the viewer about its encoder: the stream's summary line
// ("H.264 · NVIDIA NVENC · 1080p · 60fps · 20 Mbit target") and encode-time
// lines ("<summary> · 4.3 ms encode"), sent as Stats data messages without
// waiting: a full or closed channel drops the line.
//
//   auto summary = stats::StreamSummary::make("H.264", {{1080, 1080}}, 60, 60, 20000);
//   stats::LiveStats live(session_tx, summary.line(pipeline::label(encoder), ""));
//   live.sample(4.27f);                  // "<label> · 4.3 ms encode"
//   live.replace(other_label);           // later samples carry the new label
//
// Thread-safety: a LiveStats or EncodeStats object belongs to one thread at a
// time; copies share the label (LiveStats under its mutex, never held while
// sending) and may be used from other threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/rt/channel.h"
#include "core/service/data_msg.h"

namespace quillory::process::stats {

namespace wire = quillory_core::service::wire;
using DataTx = quillory_base::rt::Sender<wire::DataMsg>;

enum class SendResult : std::uint8_t { Sent, Full, Closed };

// Offers one Stats line to the session's data channel without waiting.
SendResult offer(DataTx& tx, std::string text);

// "<label> · <ms with one decimal> <stream.msEncode>": 4.27 and "abc" give
// "abc · 4.3 ms encode".
std::string encode_line(std::string_view label, float ms);

// The reporter of a GStreamer child: a fixed label.
class EncodeStats {
 public:
  EncodeStats(std::shared_ptr<const std::string> label, DataTx tx) : label_(std::move(label)), tx_(std::move(tx)) {}
  EncodeStats(std::string label, DataTx tx)
      : EncodeStats(std::make_shared<const std::string>(std::move(label)), std::move(tx)) {}
  // Sends the encode-time line for a time in milliseconds; for one thread.
  std::function<void(float)> callback() const;
  const std::string& label() const { return *label_; }

 private:
  std::shared_ptr<const std::string> label_;
  DataTx tx_;
};

// A reporter whose label may change while the stream runs.
class LiveStats {
 public:
  LiveStats(DataTx tx, std::string label);
  // Sends the encode-time line with the current label.
  SendResult sample(float ms);
  // Makes `text` the label of later samples and sends `text` itself once.
  void replace(std::string text);
  std::string label() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::string label;  // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
  DataTx tx_;
};

// The parts of a stream's summary line.
struct StreamSummary {
  std::string size_text;             // "1080p", "720p (requested 1080p)", "—"
  std::string fps_text;              // "60fps", "30fps (requested 60)"
  std::string_view codec_name;       // "H.264"
  std::uint32_t mbit_target = 0;     // kbit/s ÷ 1000, rounded half away from zero

  // `size` is (height, requested height); a requested height of 0 means
  // nothing was asked.
  static StreamSummary make(std::string_view codec_name, std::optional<std::pair<std::uint32_t, std::uint32_t>> size,
                            std::uint32_t fps, std::uint32_t requested_fps, std::uint32_t kbps);
  // "<codec> · <encoder label><suffix> · <size> · <fps> · <mbit> <stream.mbitTarget>".
  std::string line(std::string_view encoder_label, std::string_view suffix) const;
  bool operator==(const StreamSummary&) const = default;
};

}  // namespace quillory::process::stats
