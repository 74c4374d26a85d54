#pragma once

// The host's store of the strokes that viewers draw on its screen: per
// hosted session, a rate-limited, validated and bounded drawing that ages
// (incomplete strokes complete, finished ones fade), and the views the
// overlay page paints.
//
//   annot::store::Store store;
//   if (store.apply(sid, wire::DataMsg(wire::data::AnnotStroke{…}), clock.now())) dirty = true;
//   if (store.prune(clock.now())) dirty = true;                  // every tick
//   for (auto sid : store.inked()) views.push_back(store.find(sid)->view(sid, label, now));
//
// Everything a viewer sends is checked here and a refused message is dropped
// without a word; the limits below hold whatever arrives (a fuzz target
// checks them). Stroke ids are the viewer's; they never carry over from one
// session to another.
//
// Thread-safety: none; the annotation state's one mutex guards the store
// (annot.h). Pure: time comes in as `now`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/short_names.h"
#include "core/service/data_msg.h"

namespace quillory::annot {

namespace wire = quillory_core::service::wire;

using TimePoint = std::chrono::steady_clock::time_point;

namespace store {

// Messages per session: 200 a second, in bursts of up to 400.
inline constexpr double kRatePerSecond = 200;
inline constexpr double kBurst = 400;
// Strokes per session; a new stroke beyond this evicts the oldest.
inline constexpr std::size_t kMaxStrokes = 200;
// Points per session (values / 2 over all chunks of all strokes); beyond it
// the oldest strokes other than the one being drawn go.
inline constexpr std::size_t kMaxPoints = 16'000;
// Points per chunk, and chunks per stroke: a stroke holds at most 2064 points.
inline constexpr std::size_t kChunkPoints = 48;
inline constexpr std::uint16_t kMaxChunks = 43;
// An arrow is chunk 0 with its start and its tip.
inline constexpr std::size_t kArrowValues = 4;
inline constexpr std::uint16_t kMinWidth = 1;
inline constexpr std::uint16_t kMaxWidth = 60;
inline constexpr std::uint8_t kArrowTool = 2;
inline constexpr std::uint32_t kColorMask = 0xFFFFFF;
// Undone ids remembered, so that a late chunk cannot bring a stroke back.
inline constexpr std::size_t kMaxTombstones = 256;
// A stroke whose final messages never come is complete this long after its
// last chunk message.
inline constexpr std::chrono::seconds kCompleteAfter{10};
// With fade on, a complete stroke is removed this long after completion.
inline constexpr std::chrono::milliseconds kFadeAfter{3000};

// One stroke as the overlay page draws it: its present chunks joined into
// runs, broken where a chunk is missing. "fade_ms": the milliseconds left
// before it fades, or null when it does not fade.
struct StrokeView {
  std::uint32_t id = 0;
  std::uint32_t color = 0;
  std::uint16_t width = 0;
  std::uint8_t tool = 0;
  std::vector<std::vector<std::uint16_t>> runs;
  std::optional<std::uint32_t> fade_ms;
  bool operator==(const StrokeView&) const = default;
};
constexpr auto json_shape(json::Tag<StrokeView>) {
  return json::record("StrokeView", json::req("id", &StrokeView::id), json::req("color", &StrokeView::color),
                      json::req("width", &StrokeView::width), json::req("tool", &StrokeView::tool),
                      json::req("runs", &StrokeView::runs), json::def("fade_ms", &StrokeView::fade_ms));
}

}  // namespace store

// One session's drawing for the overlay page: the label shown beside it, the
// last point drawn ("tip", [x, y] or null) and the strokes in ascending id.
struct InkView {
  std::uint64_t sid = 0;
  std::string label;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> tip;
  std::vector<store::StrokeView> strokes;
  bool operator==(const InkView&) const = default;
};
constexpr auto json_shape(json::Tag<InkView>) {
  return json::record("InkView", json::req("sid", &InkView::sid), json::req("label", &InkView::label),
                      json::def("tip", &InkView::tip), json::req("strokes", &InkView::strokes));
}

namespace store {

class Stroke {
 public:
  Stroke(std::uint32_t color, std::uint16_t width, std::uint8_t tool, TimePoint now);

  // The present chunks' values in index order, one run per stretch without
  // a missing chunk; empty runs are left out.
  std::vector<std::vector<std::uint16_t>> runs() const;
  bool complete() const { return total_chunks_.has_value(); }
  std::size_t points() const { return points_; }

 private:
  friend class Ink;
  // Replaces (or fills) chunk `index`, keeping the point count.
  void set_chunk(std::size_t index, std::vector<std::uint16_t> values);
  // Completion with `chunks` chunks: those at that index and above go.
  void complete_with(std::uint16_t chunks, TimePoint now);

  std::vector<std::optional<std::vector<std::uint16_t>>> chunk_pts_;
  TimePoint last_chunk_at_;
  std::optional<TimePoint> done_at_;
  std::optional<std::uint16_t> total_chunks_;
  std::uint32_t color_;
  std::uint16_t width_;
  std::uint8_t tool_;
  std::size_t points_ = 0;  // values / 2 over chunk_pts_
};

class Ink {
 public:
  explicit Ink(TimePoint now) : rate_at_(now) {}

  // One message, `now` being its arrival; true when the drawing changed.
  bool apply(const wire::DataMsg& msg, TimePoint now);
  // Completes strokes silent for kCompleteAfter; with fade on, removes
  // strokes complete for kFadeAfter. True when anything was completed or removed.
  bool prune(TimePoint now);
  // The host's clear: every stroke goes and ids up to the highest seen are
  // refused from now on. True when strokes were removed.
  bool clear_all();

  InkView view(std::uint64_t sid, std::string label, TimePoint now) const;

  bool empty() const { return strokes_.empty(); }
  std::size_t strokes() const { return strokes_.size(); }
  std::size_t points() const { return points_; }
  const std::map<std::uint32_t, Stroke>& stroke_map() const { return strokes_; }
  std::size_t tombstones() const { return tombstones_.size(); }
  std::uint32_t cleared_upto() const { return cleared_upto_; }
  bool fade() const { return fade_; }
  double tokens() const { return tokens_; }

 private:
  bool take_token(TimePoint now);
  bool stroke(const wire::data::AnnotStroke& m, TimePoint now);
  bool undo(std::uint32_t id);
  bool clear_upto(std::uint32_t upto);
  bool set_fade(bool on, TimePoint now);
  // Removes stroke `it`, keeping the point count.
  std::map<std::uint32_t, Stroke>::iterator erase(std::map<std::uint32_t, Stroke>::iterator it);
  void keep_point_budget(std::uint32_t drawing);

  std::map<std::uint32_t, Stroke> strokes_;  // ascending id is age order
  std::deque<std::uint32_t> tombstones_;
  std::uint32_t cleared_upto_ = 0;
  std::uint32_t max_id_ = 0;
  double tokens_ = kBurst;
  TimePoint rate_at_;
  bool fade_ = false;
  std::size_t points_ = 0;  // the sum of the strokes' points
};

// The drawings of all hosted sessions, by session id.
class Store {
 public:
  // Applies an AnnotStroke, AnnotUndo, AnnotClear or AnnotFade to the
  // session's ink, made empty on its first message (also one then refused).
  // Other messages change nothing. True when the drawing changed.
  bool apply(std::uint64_t sid, const wire::DataMsg& msg, TimePoint now);
  bool prune(TimePoint now);
  // The sessions whose ink holds at least one stroke, ascending.
  std::vector<std::uint64_t> inked() const;
  // Ink::clear_all for the session; nothing for an unknown one.
  bool clear_session(std::uint64_t sid);
  // Forgets the session's ink; true when it held strokes.
  bool remove(std::uint64_t sid);
  const Ink* find(std::uint64_t sid) const;

 private:
  std::unordered_map<std::uint64_t, Ink> inks_;
};

}  // namespace store
}  // namespace quillory::annot
