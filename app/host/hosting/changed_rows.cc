#include "app/host/hosting/changed_rows.h"

#include <algorithm>

namespace quillory::host::changed_rows {

void ChangedRows::add(Rows r) {
  const int top = std::max(r.top, 0), bottom = std::min(r.bottom, height());
  if (top < bottom) std::fill(rows_.begin() + top, rows_.begin() + bottom, std::uint8_t{1});
}

void ChangedRows::add_all() { std::fill(rows_.begin(), rows_.end(), std::uint8_t{1}); }

void ChangedRows::clear() { std::fill(rows_.begin(), rows_.end(), std::uint8_t{0}); }

bool ChangedRows::empty() const { return std::find(rows_.begin(), rows_.end(), 1) == rows_.end(); }

bool ChangedRows::meets(Rows r) const {
  const int top = std::max(r.top, 0), bottom = std::min(r.bottom, height());
  return top < bottom && std::find(rows_.begin() + top, rows_.begin() + bottom, 1) != rows_.begin() + bottom;
}

std::vector<Rows> ChangedRows::runs(int align) const {
  align = std::max(align, 1);
  std::vector<Rows> out;
  const int h = height();
  for (int y = 0; y < h;) {
    if (!rows_[static_cast<std::size_t>(y)]) {
      ++y;
      continue;
    }
    int end = y;
    while (end < h && rows_[static_cast<std::size_t>(end)]) ++end;
    const Rows run{y / align * align, std::min((end + align - 1) / align * align, h)};
    if (!out.empty() && out.back().bottom >= run.top) {
      out.back().bottom = std::max(out.back().bottom, run.bottom);
    } else {
      out.push_back(run);
    }
    y = end;
  }
  return out;
}

Rows scaled(Rows r, int from_height, int to_height) {
  if (from_height == to_height || from_height <= 0 || to_height <= 0) return r;
  const long long from = from_height, to = to_height;
  // A source row reaches the output rows whose filter covers it: one or two
  // rows each way when shrinking, about the scale factor when growing, and
  // twice that in the rows of the half-height chroma planes.
  const int margin = 4 + 2 * static_cast<int>((to + from - 1) / from);
  const auto top = static_cast<int>(r.top * to / from) - margin;
  const auto bottom = static_cast<int>((r.bottom * to + from - 1) / from) + margin;
  return {std::max(top, 0), std::min(bottom, to_height)};
}

}  // namespace quillory::host::changed_rows
