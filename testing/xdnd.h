#pragma once

// X clients that play the other side of an XDND exchange, for tests of a drop
// source and of a drag watch on a private X server:
//
//   quillory_testing::XWindows x;                                  // plain windows with properties
//   auto outer = x.window(x.root(), {{"XdndAware", 2}});           // mapped over the whole screen
//   quillory_testing::DropTarget target({.version = 5, .parent = outer});
//   x.warp(100, 100);
//   … drop …; target.log().reads.at("text/uri-list")
//
//   quillory_testing::DragSource source({.answer = DragSource::Answer::Incr});  // owns XdndSelection, grabs
//
// Every client has its own connection and thread; all waits are bounded.
// Thread: the test thread calls; each client's thread answers the X server.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct xcb_connection_t xcb_connection_t;

namespace quillory_testing {

// Points DISPLAY at one private X server started on the first call and kept
// for the whole program (stopped once the last test is done): the drag watch follows the first
// display it sees for the life of the process, so suites that run again
// (--gtest_repeat) must find the same server. Exits the program as failed
// when no server starts.
void use_program_display();

// A connection for plain windows: each mapped over its parent's whole area
// (or kept unmapped), with properties of type ATOM or WINDOW set on it.
class XWindows {
 public:
  XWindows();
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  std::uint32_t root() const { return root_; }
  // A new child of `parent`; `atoms` are set as ATOM properties of one item,
  // `windows` as WINDOW properties (a 0 id is written as given).
  std::uint32_t window(std::uint32_t parent, const std::vector<std::pair<std::string, std::uint32_t>>& atoms,
                       const std::vector<std::pair<std::string, std::uint32_t>>& windows = {}, bool mapped = true);
  // Moves the pointer to (x, y) on the root.
  void warp(int x, int y);
  // Sets XdndProxy of `window` to `proxy`.
  void set_proxy(std::uint32_t window, std::uint32_t proxy);
  // Takes the pointer with an active grab, as a drag source does; false if
  // the server refused.
  bool grab_pointer();
  void ungrab_pointer();

 private:
  xcb_connection_t* conn_;
  std::uint32_t root_ = 0;
  std::uint32_t grab_window_ = 0;
};

// An XDND drop target that answers as its script says and logs what it got.
class DropTarget {
 public:
  enum class Finish { Took, Refused, Never };
  struct Script {
    std::uint32_t version = 5;   // its XdndAware
    std::uint32_t parent = 0;    // 0: the root
    bool mapped = true;          // over the parent's whole area
    bool self_proxy = false;     // XdndProxy naming itself
    std::vector<bool> accepts{true};  // per XdndPosition; the last one repeats
    std::vector<std::string> reads{"text/uri-list"};  // converted when the drop comes
    Finish finish = Finish::Took;
    // How long each conversion of `reads` may take (a source that fetches its files first is slow).
    std::chrono::milliseconds read_wait{2000};
  };
  struct Message {
    std::string type;              // "XdndEnter", "XdndPosition", "XdndDrop", "XdndLeave"
    std::uint32_t window = 0;      // the event's window field
    std::array<std::uint32_t, 5> data{};
    std::chrono::steady_clock::time_point at;
  };
  struct Read {
    std::uint32_t property = 0;  // of the notification; 0: refused
    std::string type;            // the property's type name
    std::string bytes;
  };
  struct Log {
    std::vector<Message> messages;
    std::map<std::string, Read> reads;
    bool finished = false;  // an XdndFinished was sent
    std::vector<std::string> types(std::string_view of) const;
    std::vector<Message> of(std::string_view type) const;
  };

  explicit DropTarget(Script script);
  ~DropTarget();
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

  std::uint32_t window() const { return window_; }
  Log log() const;
  // The name of an atom of this display.
  std::string atom_name(std::uint32_t atom) const;

 private:
  void run();
  void on_message(const void* event);
  Read read(std::uint32_t source_time, const std::string& target);

  Script script_;
  xcb_connection_t* conn_;
  std::uint32_t window_ = 0;
  std::size_t positions_ = 0;
  mutable std::mutex mu_;
  Log log_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A drag source on its own connection: owns XdndSelection from a mapped
// window, holds the pointer grab while `grab`, and answers a conversion to
// "text/uri-list" as `answer` says.
class DragSource {
 public:
  enum class Answer { UriList, Incr, Silent, Refuse };
  struct Script {
    Answer answer = Answer::UriList;
    std::string uri_list;
    bool grab = true;
  };
  explicit DragSource(Script script);
  ~DragSource();
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;
  // False when the selection or the grab was not granted.
  bool ready() const { return ready_; }
  // Lets go of the pointer (the button came up); the selection stays.
  void release();

 private:
  void run();
  Script script_;
  xcb_connection_t* conn_;
  std::uint32_t window_ = 0;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillory_testing
