#include "render/frame_times.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/sys/sys.h"
#include "render/output.h"

namespace quillory_render::frame_times {
namespace {

// Frames remembered between their first packet and their swap; older ones
// (dropped by the queue or never decoded) fall out.
constexpr std::size_t kKept = 64;

struct Record {
  std::int64_t pts = 0, pts_us = 0, read = 0, decoded = 0, queued = 0, drawn = 0;
};

struct Book {
  std::mutex mu;
  std::deque<Record> records;  // guarded by mu, oldest first
};

Book& book() {
  static Book* const b = new Book;  // never destroyed: threads may still report at exit
  return *b;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Record* find(std::deque<Record>& records, std::int64_t pts) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->pts == pts) return &*it;
  }
  return nullptr;
}

}  // namespace

bool enabled() {
  static const bool on = [] {
    return quillory_base::sys::env("QUILLORY_FRAME_TIMES") == std::optional<std::string_view>("1");
  }();
  return on;
}

namespace {

// Notes the time now in `field` of the record of `pts`, when one is kept.
void stamp(std::int64_t pts, std::int64_t Record::*field) {
  if (!enabled()) return;
  const std::int64_t t = now_us();
  std::lock_guard lock(book().mu);
  if (Record* r = find(book().records, pts)) r->*field = t;
}

}  // namespace

void read(std::int64_t pts, std::int64_t pts_us) {
  if (!enabled()) return;
  const std::int64_t t = now_us();
  std::lock_guard lock(book().mu);
  auto& records = book().records;
  if (find(records, pts)) return;
  records.push_back(Record{pts, pts_us, t, 0, 0, 0});
  if (records.size() > kKept) records.pop_front();
}

void decoded(std::int64_t pts) { stamp(pts, &Record::decoded); }

void queued(std::int64_t pts) { stamp(pts, &Record::queued); }

void drawn(std::int64_t pts) { stamp(pts, &Record::drawn); }

void swapped(std::int64_t pts) {
  if (!enabled()) return;
  const std::int64_t t = now_us();
  Record r;
  {
    std::lock_guard lock(book().mu);
    auto& records = book().records;
    Record* found = find(records, pts);
    if (!found) return;
    r = *found;
    std::erase_if(records, [&](const Record& x) { return x.pts == pts; });
  }
  diag(fmt::format("frame-times {} {} {} {} {} {}", r.pts_us, r.read, r.decoded, r.queued, r.drawn, t));
}

}  // namespace quillory_render::frame_times
