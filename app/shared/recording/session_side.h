#pragma once

// What the viewer's and the host's recordings of a session share: the
// "Recording" marks they send to the other side, the current file their
// recorder's events update, and the stop of a recorder off the runtime.
//
//   auto repeating = rt::spawn(executor, session_side::mark_on(tx, clock, 5s), "marks");
//   auto summary = co_await session_side::stop(recorder);
//   co_await session_side::mark_off(tx, clock, 3, 300ms);
//
// Thread-safety: CurrentFile is locked; the rest are coroutines of one task.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/shared/recording/recorder.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::recording::session_side {

using DataSender = quillory_base::rt::Sender<quillory_core::service::wire::DataMsg>;

// Says "Recording" true at once and then every `interval`, until the queue
// closes (or the task is cancelled). A full queue is waited for.
boost::asio::awaitable<void> mark_on(DataSender tx, quillory_base::rt::Clock& clock,
                                     std::chrono::milliseconds interval);
// Says "Recording" false `times` times, `gap` apart; a closed queue ends it.
boost::asio::awaitable<void> mark_off(DataSender tx, quillory_base::rt::Clock& clock, int times,
                                      std::chrono::milliseconds gap);

// Stops `recorder` on the blocking pool (it may wait while ffmpeg finishes a
// file); an empty summary when the stop itself failed.
boost::asio::awaitable<recorder::Summary> stop(recorder::Recorder& recorder);

// The file the recorder writes now, shared with its event callback.
struct CurrentFile {
  std::mutex mu;
  std::string path;  // guarded by mu
};

// `path` as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Milliseconds since the Unix epoch on the system clock; 0 before it.
std::uint64_t unix_ms_now();

}  // namespace quillory::recording::session_side
