#pragma once

// Which rows of a picture changed: the rows a screen grab copied anew, and
// the rows of a converted picture that still hold an older screen. Whole
// rows only: a change anywhere in a row marks the row.
//
//   changed_rows::ChangedRows stale(1080);
//   stale.add({500, 540});
//   for (changed_rows::Rows r : stale.runs(2)) convert(r.top, r.bottom);
//   stale.clear();
//
// Thread: one at a time.

#include <cstdint>
#include <vector>

namespace quillory::host::changed_rows {

// Rows [top, bottom) of a picture.
struct Rows {
  int top = 0, bottom = 0;
  bool operator==(const Rows&) const = default;
};

class ChangedRows {
 public:
  explicit ChangedRows(int height = 0) : rows_(height > 0 ? static_cast<std::size_t>(height) : 0, 0) {}
  int height() const { return static_cast<int>(rows_.size()); }

  // Marks `r`, clipped to the picture.
  void add(Rows r);
  void add_all();
  void clear();
  bool empty() const;
  // Whether a row of `r` is marked.
  bool meets(Rows r) const;
  // The marked rows as runs from the top; each run widened to multiples of
  // `align` (its bottom at most the height), runs that then meet joined.
  std::vector<Rows> runs(int align = 1) const;

 private:
  std::vector<std::uint8_t> rows_;  // 1: marked
};

// The rows of a picture of `to_height` scaled (vertically) from one of
// `from_height` that rows `r` of the latter reach through the scaler's
// filters, chroma's included: the same rows when the heights are equal, else
// the rows they cover widened by a margin of a few rows each way.
Rows scaled(Rows r, int from_height, int to_height);

}  // namespace quillory::host::changed_rows
