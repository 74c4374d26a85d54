#pragma once

// A private PipeWire daemon with WirePlumber for a test, and test screens in
// it: live test pictures offered as video sources, as a desktop offers a
// screen-cast stream.
//
//   auto bus = quillory_testing::DbusSession::start();
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
//   auto pw = quillory_testing::PipeWire::start();   // sets XDG_RUNTIME_DIR for this process
//   auto node = pw->add_screen("screen", 320, 240);   // the node id to read
//   int fd = pw->connect();                           // what a portal hands out
//
// The daemon's socket lies in a fresh directory that becomes this process's
// XDG_RUNTIME_DIR (so PipeWire clients of the test find it); the children are
// stopped when the object goes. One thread at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/temp_dir.h"

namespace quillory_testing {

class PipeWire {
 public:
  static std::expected<std::unique_ptr<PipeWire>, std::string> start();
  ~PipeWire();

  const std::string& runtime_dir() const { return dir_; }
  // Starts a test screen of `width` × `height` sending `fps` pictures a
  // second (gst-launch-1.0 videotestsrc into pipewiresink mode=provide) and
  // returns its node id once it is visible in the graph.
  std::expected<std::uint32_t, std::string> add_screen(const std::string& name, int width, int height, int fps = 30);
  // Stops every test screen started so far.
  void stop_screens();
  // A new connection to the daemon; the caller owns the descriptor.
  int connect() const;
  // Video streams that read from the graph (Stream/Input/Video nodes).
  std::size_t video_readers() const;

 private:
  PipeWire() = default;
  TempDir tmp_;
  std::string dir_;
  std::vector<Child> children_;  // the daemon and the session manager
  std::vector<Child> screens_;
};

}  // namespace quillory_testing
