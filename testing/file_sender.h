#pragma once

// A scripted sender of files for tests of the receive side, speaking what a
// session's file sender sends in fast mode: FileBegin, the chunks as FileBin
// binary frames of 1,191 bytes paced by the real file_send::Flow on the
// receiver's FileAck messages, then FileEnd twice; every FileResend is
// answered with the chunks it lists and FileEnd twice again. Without an
// acknowledgement for 20 s a transfer stops without FileEnd.
//
//   quillory_testing::FileSender sender(runtime.executor(), link.a_sender(), clock);
//   link.start([&](wire::DataMsg m) { sender.on_msg(std::move(m)); }, to_receiver);
//   sender.send_file(7, "report.pdf", bytes);
//   eventually([&] { return sender.acked(7) == FileSender::chunks_of(bytes.size()); });
//
// On a ManualClock the test moves time: the pacing waits on it.
// Thread-safety: any thread; what reaches it (on_msg) comes from the link's
// task. Its tasks end when the object goes (destroy it before the runtime).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/task_set.h"
#include "core/service/data_msg.h"

namespace quillory_testing {

// `n` bytes of a seeded generator: file contents that differ chunk by chunk.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed);

class FileSender {
 public:
  static constexpr std::size_t kChunk = 1191;

  FileSender(boost::asio::any_io_executor ex, quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> out,
             quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());
  ~FileSender();
  FileSender(const FileSender&) = delete;
  FileSender& operator=(const FileSender&) = delete;

  // One transfer: FileBegin, the chunks until all are acknowledged and, when
  // `with_ends`, FileEnd twice.
  void send_file(std::uint32_t id, std::string name, std::vector<std::uint8_t> content, bool with_ends = true);
  // FileEnd twice.
  void send_ends(std::uint32_t id);

  // What the receiver sends back: FileAck goes to its transfer, FileResend
  // is answered.
  void on_msg(quillory_core::service::wire::DataMsg m);

  // The largest `got` acknowledged for `id` so far.
  std::uint32_t acked(std::uint32_t id) const;
  // FileResend messages answered so far.
  std::size_t resends() const;
  // Every transfer has ended and every message queued so far has been
  // handed to the session's channel.
  bool idle() const;

  static std::uint32_t chunks_of(std::size_t size) { return static_cast<std::uint32_t>((size + kChunk - 1) / kChunk); }

  // What the sender and its tasks share.
  struct State;

 private:
  std::shared_ptr<State> state_;
  quillory_base::rt::TaskSet tasks_;
};

}  // namespace quillory_testing
