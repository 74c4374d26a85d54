#pragma once

// Input from a descriptor that a stop request ends, so that the thread
// reading standard input can be joined like any other instead of being left
// blocked in read(2) when the renderer exits.
//
//   rt::Thread control("render-control", [&](std::stop_token stop) {
//     StoppableInput input(STDIN_FILENO, stop);
//     std::istream in(&input);
//     control::run(in, state);          // reads lines as it would from std::cin
//   });
//   // dropping `control` requests stop: the read ends and the thread is joined
//
// Each refill waits on the descriptor and on the stop (proc::WakeFd). A stop
// ends the input like the end of the descriptor does: bytes already read are
// still handed out, nothing more is read. An interrupted wait or read
// (EINTR) is retried.

#include <cstddef>
#include <stop_token>
#include <streambuf>

#include "base/proc/wake.h"

namespace quillory_render {

class StoppableInput : public std::streambuf {
 public:
  // Bytes asked of the descriptor per read.
  static constexpr std::size_t kChunkBytes = 4096;

  // Reads `fd` (not owned; it stays open) until its end, a read error or a
  // stop of `stop`. A descriptor that is not open reads as empty input. The
  // object may be destroyed while another thread requests the stop.
  StoppableInput(int fd, std::stop_token stop);
  StoppableInput(const StoppableInput&) = delete;
  StoppableInput& operator=(const StoppableInput&) = delete;

 protected:
  int_type underflow() override;

 private:
  // Waits for the descriptor or the stop and reads once; false at the end.
  bool refill();

  int fd_;
  bool ended_;  // initialised before stopped_ (see the constructor)
  char buf_[kChunkBytes];
  quillory_base::proc::WakeFd stopped_;
};

}  // namespace quillory_render
