#pragma once

// Stand-ins for the desktop's screen-cast services on a test's private session
// bus: the portal's ScreenCast interface (with its Request / Response pattern
// and Session objects), Mutter's ScreenCast service and, when asked for,
// Mutter's display configuration with its CRTCs' gamma ramps. All are
// scripted and record the calls they get.
//
//   auto bus = quillory_testing::DbusSession::start();
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
//   quillory_testing::ScreencastDouble desk({.portal = {.node_id = 42}});
//   ... open_portal(...) ...
//   EXPECT_EQ(desk.calls(), (std::vector<std::string>{"CreateSession", "SelectSources", "Start", ...}));
//
// The services run on a thread of their own with its own D-Bus connection;
// every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillory_testing {

struct PortalScript {
  bool present = true;
  std::uint32_t available_types = 7;   // AvailableSourceTypes
  std::uint32_t start_response = 0;    // Start's response code: 1 = the user cancelled
  bool start_pending = false;          // Start never responds (the dialog stays open)
  std::vector<std::uint32_t> streams;  // node ids in Start's results (empty: none)
  // restore_token of each Start response in turn; none (or past the end): no token.
  std::vector<std::optional<std::string>> tokens;
  bool close_silent = false;        // Session.Close is never answered
  std::function<int()> remote_fd;   // a new descriptor for OpenPipeWireRemote (passed on, then closed here)
};

struct MutterScript {
  bool present = true;
  std::vector<std::uint32_t> stream_signals;  // PipeWireStreamAdded after Start, one per node id
  bool stop_silent = false;                   // Session.Stop is never answered
};

// One CRTC of the display configuration.
struct FakeCrtc {
  std::uint32_t id = 0;
  std::vector<std::uint16_t> red, green, blue;  // the ramp now; its gamma size is red's length
  bool refuse_gamma = false;                     // GetCrtcGamma fails for it
  bool operator==(const FakeCrtc&) const = default;
};

// org.gnome.Mutter.DisplayConfig: GetResources (the serial and the CRTCs,
// in the reply form Mutter gives), GetCrtcGamma and SetCrtcGamma, which
// refuse a stale serial or an unknown CRTC as Mutter does.
struct DisplayConfigScript {
  bool present = false;
  std::uint32_t serial = 1;
  std::vector<FakeCrtc> crtcs;
};

struct ScreencastScript {
  PortalScript portal;
  MutterScript mutter;
  DisplayConfigScript display_config;
};

class ScreencastDouble {
 public:
  // Connects to the bus in DBUS_SESSION_BUS_ADDRESS and owns the names of the
  // services that are present; aborts the test program when that fails.
  explicit ScreencastDouble(ScreencastScript script);
  ~ScreencastDouble();
  ScreencastDouble(const ScreencastDouble&) = delete;
  ScreencastDouble& operator=(const ScreencastDouble&) = delete;

  // Method names in arrival order, portal and Mutter together ("Close" and
  // "Stop" are the session ends).
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& method) const;
  // The options of each SelectSources call: key to the value in GVariant text.
  std::vector<std::map<std::string, std::string>> select_options() const;
  // The last Mutter stream object path handed out by RecordVirtual.
  std::string mutter_stream_path() const;
  // The node ids of the portal's next Start responses.
  void set_portal_streams(std::vector<std::uint32_t> node_ids);
  // Sends PipeWireStreamAdded for `node_id` on `stream_path` now.
  void emit_stream_added(const std::string& stream_path, std::uint32_t node_id);

  // DisplayConfig: the CRTCs as they are now.
  std::vector<FakeCrtc> crtcs() const;
  // A monitor plugged in (its CRTC last) or unplugged; the serial moves on.
  void plug_crtc(FakeCrtc crtc);
  void unplug_crtc(std::uint32_t id);
  // The next `n` SetCrtcGamma calls fail.
  void fail_gamma_writes(int n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillory_testing
