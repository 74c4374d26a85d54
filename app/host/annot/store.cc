#include "app/host/annot/store.h"

#include <algorithm>
#include <variant>

#include "base/overload.h"

namespace quillory::annot::store {
namespace {

namespace data = wire::data;

// Values a chunk may carry: 1 to kChunkPoints points of two values each.
constexpr std::size_t kMinValues = 2;
constexpr std::size_t kMaxValues = 2 * kChunkPoints;

bool is_annot(const wire::DataMsg& msg) {
  return std::holds_alternative<data::AnnotStroke>(msg) || std::holds_alternative<data::AnnotUndo>(msg) ||
         std::holds_alternative<data::AnnotClear>(msg) || std::holds_alternative<data::AnnotFade>(msg);
}

// The checks a stroke chunk passes before it touches the ink.
bool well_formed(const data::AnnotStroke& m) {
  if (m.id == 0 || m.tool > kArrowTool || m.chunk >= kMaxChunks) return false;
  if (m.pts.size() < kMinValues || m.pts.size() > kMaxValues) return false;
  if (m.tool == kArrowTool && (m.chunk != 0 || m.pts.size() > kArrowValues)) return false;
  if (m.done && (m.chunks == 0 || m.chunks > kMaxChunks || m.chunk >= m.chunks)) return false;
  return true;
}

std::uint16_t clamp_width(std::uint16_t w) { return std::clamp(w, kMinWidth, kMaxWidth); }

}  // namespace

// ---- Stroke ---------------------------------------------------------------------

Stroke::Stroke(std::uint32_t color, std::uint16_t width, std::uint8_t tool, TimePoint now)
    : last_chunk_at_(now), color_(color & kColorMask), width_(clamp_width(width)), tool_(tool) {}

void Stroke::set_chunk(std::size_t index, std::vector<std::uint16_t> values) {
  auto& slot = chunk_pts_[index];
  if (slot) points_ -= slot->size() / 2;
  points_ += values.size() / 2;
  slot = std::move(values);
}

void Stroke::complete_with(std::uint16_t chunks, TimePoint now) {
  total_chunks_ = chunks;
  while (chunk_pts_.size() > chunks) {
    if (chunk_pts_.back()) points_ -= chunk_pts_.back()->size() / 2;
    chunk_pts_.pop_back();
  }
  done_at_ = now;
}

std::vector<std::vector<std::uint16_t>> Stroke::runs() const {
  std::vector<std::vector<std::uint16_t>> out;
  std::vector<std::uint16_t> run;
  for (const auto& chunk : chunk_pts_) {
    if (chunk) {
      run.insert(run.end(), chunk->begin(), chunk->end());
    } else if (!run.empty()) {
      out.push_back(std::exchange(run, {}));
    }
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

// ---- Ink ------------------------------------------------------------------------

bool Ink::take_token(TimePoint now) {
  const double seconds = std::max(0.0, std::chrono::duration<double>(now - rate_at_).count());
  tokens_ = std::min(tokens_ + kRatePerSecond * seconds, kBurst);
  rate_at_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool Ink::apply(const wire::DataMsg& msg, TimePoint now) {
  if (!take_token(now)) return false;
  return std::visit(quillory_base::Overload{
                        [&](const data::AnnotStroke& m) { return stroke(m, now); },
                        [&](const data::AnnotUndo& m) { return undo(m.id); },
                        [&](const data::AnnotClear& m) { return clear_upto(m.upto); },
                        [&](const data::AnnotFade& m) { return set_fade(m.on, now); },
                        [](const auto&) { return false; },
                    },
                    static_cast<const wire::DataMsg::variant&>(msg));
}

bool Ink::stroke(const data::AnnotStroke& m, TimePoint now) {
  // Refused outright: a malformed chunk, or one of a cleared or undone stroke.
  if (!well_formed(m) || m.id <= cleared_upto_) return false;
  if (std::ranges::find(tombstones_, m.id) != tombstones_.end()) return false;

  // A new stroke, evicting the oldest when the session holds the most. An
  // arrow keeps the arrow's shape whatever tool its later chunks name.
  auto it = strokes_.find(m.id);
  if (it != strokes_.end() && it->second.tool_ == kArrowTool &&
      (m.chunk != 0 || m.pts.size() > kArrowValues)) {
    return false;
  }
  if (it == strokes_.end()) {
    if (strokes_.size() >= kMaxStrokes) erase(strokes_.begin());
    it = strokes_.emplace(m.id, Stroke(m.color, m.width, m.tool, now)).first;
  }
  max_id_ = std::max(max_id_, m.id);
  Stroke& s = it->second;
  if (s.complete() && !m.done) return false;  // a late live update of a finished stroke

  // Every chunk message that got this far keeps the stroke alive.
  s.last_chunk_at_ = now;
  if (s.chunk_pts_.size() <= m.chunk) s.chunk_pts_.resize(std::size_t{m.chunk} + 1);
  const std::size_t count = m.pts.size() & ~std::size_t{1};  // an odd last value is ignored
  auto& slot = s.chunk_pts_[m.chunk];
  if (slot && !m.done && count < slot->size()) return false;  // a late live update never shrinks a chunk

  const bool same = slot && std::equal(slot->begin(), slot->end(), m.pts.begin(), m.pts.begin() + count);
  if (same && (!m.done || s.complete())) return false;
  const std::size_t before = s.points_;
  if (!same) s.set_chunk(m.chunk, std::vector<std::uint16_t>(m.pts.begin(), m.pts.begin() + count));
  if (m.done && !s.complete()) s.complete_with(m.chunks, now);
  points_ = points_ - before + s.points_;
  keep_point_budget(m.id);
  return true;
}

void Ink::keep_point_budget(std::uint32_t drawing) {
  auto it = strokes_.begin();
  while (points_ > kMaxPoints && it != strokes_.end()) {
    it = it->first == drawing ? std::next(it) : erase(it);
  }
}

std::map<std::uint32_t, Stroke>::iterator Ink::erase(std::map<std::uint32_t, Stroke>::iterator it) {
  points_ -= it->second.points_;
  return strokes_.erase(it);
}

bool Ink::undo(std::uint32_t id) {
  if (std::ranges::find(tombstones_, id) == tombstones_.end()) {
    if (tombstones_.size() >= kMaxTombstones) tombstones_.pop_front();
    tombstones_.push_back(id);
  }
  auto it = strokes_.find(id);
  if (it == strokes_.end()) return false;
  erase(it);
  return true;
}

bool Ink::clear_upto(std::uint32_t upto) {
  cleared_upto_ = std::max(cleared_upto_, upto);
  bool removed = false;
  for (auto it = strokes_.begin(); it != strokes_.end() && it->first <= cleared_upto_;) {
    it = erase(it);
    removed = true;
  }
  return removed;
}

bool Ink::clear_all() {
  cleared_upto_ = std::max(cleared_upto_, max_id_);
  const bool removed = !strokes_.empty();
  strokes_.clear();
  points_ = 0;
  return removed;
}

bool Ink::set_fade(bool on, TimePoint now) {
  if (on == fade_) return false;
  fade_ = on;
  if (on) {
    for (auto& [id, s] : strokes_) {
      if (s.complete()) s.done_at_ = now;
    }
  }
  return true;
}

bool Ink::prune(TimePoint now) {
  bool changed = false;
  for (auto& [id, s] : strokes_) {
    if (!s.complete() && now - s.last_chunk_at_ >= kCompleteAfter) {
      s.complete_with(static_cast<std::uint16_t>(s.chunk_pts_.size()), now);
      changed = true;
    }
  }
  if (fade_) {
    for (auto it = strokes_.begin(); it != strokes_.end();) {
      if (it->second.done_at_ && now - *it->second.done_at_ >= kFadeAfter) {
        it = erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  return changed;
}

InkView Ink::view(std::uint64_t sid, std::string label, TimePoint now) const {
  InkView out{.sid = sid, .label = std::move(label), .tip = std::nullopt, .strokes = {}};
  out.strokes.reserve(strokes_.size());
  for (const auto& [id, s] : strokes_) {
    StrokeView v{
        .id = id, .color = s.color_, .width = s.width_, .tool = s.tool_, .runs = s.runs(), .fade_ms = {}};
    if (fade_ && s.complete() && s.done_at_) {
      const auto left = std::chrono::floor<std::chrono::milliseconds>(kFadeAfter - (now - *s.done_at_));
      v.fade_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 0, kFadeAfter.count()));
    }
    out.strokes.push_back(std::move(v));
  }
  // The tip: the last point of the newest stroke that has one.
  for (auto it = strokes_.rbegin(); it != strokes_.rend() && !out.tip; ++it) {
    const auto& chunks = it->second.chunk_pts_;
    for (auto c = chunks.rbegin(); c != chunks.rend(); ++c) {
      if (*c && (*c)->size() >= 2) {
        out.tip = std::pair((*c)->at((*c)->size() - 2), (*c)->back());
        break;
      }
    }
  }
  return out;
}

// ---- Store ----------------------------------------------------------------------

bool Store::apply(std::uint64_t sid, const wire::DataMsg& msg, TimePoint now) {
  if (!is_annot(msg)) return false;
  auto it = inks_.try_emplace(sid, now).first;
  return it->second.apply(msg, now);
}

bool Store::prune(TimePoint now) {
  bool changed = false;
  for (auto& [sid, ink] : inks_) changed = ink.prune(now) || changed;
  return changed;
}

std::vector<std::uint64_t> Store::inked() const {
  std::vector<std::uint64_t> out;
  for (const auto& [sid, ink] : inks_) {
    if (!ink.empty()) out.push_back(sid);
  }
  std::ranges::sort(out);
  return out;
}

bool Store::clear_session(std::uint64_t sid) {
  auto it = inks_.find(sid);
  return it != inks_.end() && it->second.clear_all();
}

bool Store::remove(std::uint64_t sid) {
  auto node = inks_.extract(sid);
  return !node.empty() && !node.mapped().empty();
}

const Ink* Store::find(std::uint64_t sid) const {
  auto it = inks_.find(sid);
  return it == inks_.end() ? nullptr : &it->second;
}

}  // namespace quillory::annot::store
