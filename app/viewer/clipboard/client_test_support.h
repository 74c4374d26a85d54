#pragma once

// The application a test of the viewer's clipboard (or of its drag-and-drop,
// which runs on the same App) hands the plays: its UI events recorded, its
// tasks on the test's runtime, its timers on the test's clock.
//
//   App app() { return test::app(events_, runtime_.executor(), &clock_, sends_); }
//
// Thread: any; `events`, `clock` and `sends` outlive every play started with
// it (`sends` the runtime too).

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "app/viewer/clipboard/client.h"
#include "testing/ui_events.h"

namespace quillory::clipboard::client::test {

// `state` holds the plays' view-only flags; none: no play is view-only.
inline App app(quillory_testing::UiEvents& events, boost::asio::any_io_executor executor, Clock* clock,
               file_send::Service& sends, state::AppState* state = nullptr) {
  return App{.state = state,
             .emit = [&events](std::string_view n, std::string p) { events.add(n, std::move(p)); },
             .executor = std::move(executor),
             .clock = clock,
             .sends = &sends};
}

}  // namespace quillory::clipboard::client::test
