#include "app/shared/recording/session_side.h"

#include <exception>

#include "base/rt/runtime.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::recording::session_side {

namespace wire = quillory_core::service::wire;

asio::awaitable<void> mark_on(DataSender tx, rt::Clock& clock, std::chrono::milliseconds interval) {
  for (;;) {
    auto sent = co_await tx.send(wire::DataMsg(wire::data::Recording{true}));
    if (!sent) co_return;  // the session's queue is closed
    co_await rt::sleep_for(clock, interval);
  }
}

asio::awaitable<void> mark_off(DataSender tx, rt::Clock& clock, int times, std::chrono::milliseconds gap) {
  for (int i = 0; i < times; ++i) {
    auto sent = co_await tx.send(wire::DataMsg(wire::data::Recording{false}));
    if (!sent) co_return;
    co_await rt::sleep_for(clock, gap);
  }
}

asio::awaitable<recorder::Summary> stop(recorder::Recorder& recorder) {
  try {
    co_return co_await rt::spawn_blocking([r = &recorder] { return r->stop(); });
  } catch (const std::exception&) {
    co_return recorder::Summary{};
  }
}

std::string path_text(const std::filesystem::path& path) { return quillory_base::text::from_utf8_lossy(path.native()); }

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace quillory::recording::session_side
