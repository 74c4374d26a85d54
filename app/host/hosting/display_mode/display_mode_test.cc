#include "app/host/hosting/display_mode/display_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace quillory::host::display_mode {
namespace {

using quillory_core::service::wire::StreamReq;

StreamReq req(std::optional<std::pair<std::uint32_t, std::uint32_t>> adapt, std::uint32_t display = 0,
              std::optional<std::int64_t> window = std::nullopt) {
  StreamReq r;
  r.adapt = adapt;
  r.display_idx = display;
  r.window_hwnd = window;
  return r;
}

// Applies `r` to a record that holds `before` with its mark set; the record after.
AdaptState after(AdaptState before, const StreamReq& r) {
  SharedAdaptState record;
  record.value = before;
  apply_screen_adaptation(r, record);
  return record.value;
}

TEST(ScreenAdaptation, Table) {
  const AdaptState applied{.active = true, .display = 1, .width = 1280, .height = 720, .applied = true};
  // Clearing the wish leaves its last display and size behind, inactive.
  const AdaptState cleared{.active = false, .display = 1, .width = 1280, .height = 720, .applied = false};
  struct Case {
    const char* name;
    AdaptState before;
    StreamReq request;
    AdaptState want;
  };
  const Case cases[] = {
      {"a window wins over adapt", applied, req(std::pair{1280u, 720u}, 1, 42), cleared},
      {"no adapt clears the wish", applied, req(std::nullopt, 1), cleared},
      {"the same size twice keeps applied", applied, req(std::pair{1280u, 720u}, 1), applied},
      {"the same size on another display", applied, req(std::pair{1280u, 720u}, 2),
       {.active = true, .display = 2, .width = 1280, .height = 720, .applied = false}},
      {"another size", applied, req(std::pair{1920u, 1080u}, 1),
       {.active = true, .display = 1, .width = 1920, .height = 1080, .applied = false}},
      {"a first wish", {}, req(std::pair{800u, 600u}, 0),
       {.active = true, .display = 0, .width = 800, .height = 600, .applied = false}},
  };
  for (const auto& c : cases) EXPECT_EQ(after(c.before, c.request), c.want) << c.name;
}

}  // namespace
}  // namespace quillory::host::display_mode
