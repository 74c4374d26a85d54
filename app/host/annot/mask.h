#pragma once

// Where an overlay page paints: the pixels that its strokes and labels cover,
// as a region of the overlay window. Without a compositor the overlay shows
// only that region (its shape), so the desktop stays visible around the ink.
//
//   auto painted = annot::ink_mask(payload.inks, 1920, 1080);
//   gtk_widget_shape_combine_region(window, painted.get());
//
// The geometry is the overlay page's painting: points across the whole
// window, line widths in thousandths of its height, round caps and joins, an
// arrow's line and head, a label's pill beside its ink's tip; a stroke that
// has faded out (a "fade_ms" of 0) and a label whose last stroke has are
// left out. A pixel belongs to the mask when its centre lies in the paint,
// so the anti-aliased rim outside it stays the desktop's.
//
// Thread: any (cairo and Pango on a surface of its own).

#include <cairo.h>

#include <memory>
#include <vector>

#include "app/host/annot/store.h"

namespace quillory::annot {

struct RegionFree {
  void operator()(cairo_region_t* r) const { cairo_region_destroy(r); }
};
using Region = std::unique_ptr<cairo_region_t, RegionFree>;

// The mask of `inks` painted over a window of `width` × `height` logical
// pixels; empty when nothing shows or the size is not positive.
Region ink_mask(const std::vector<InkView>& inks, int width, int height);

}  // namespace quillory::annot
