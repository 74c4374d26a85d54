#include "app/shared/clipboard/os/linux.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/clipboard/os/linux_test_support.h"
#include "base/sys/sys.h"
#include "testing/child.h"
#include "testing/desktop_suite.h"
#include "testing/eventually.h"
#include "testing/ffprobe.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/xclip.h"

namespace quillory::clipboard::os::linux {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
using qt::eventually;

using qt::xclip_out;

// A second X client asking for the clipboard by hand, to see exactly what
// the owner answers.
class Requestor {
 public:
  Requestor() {
    conn_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
  }
  ~Requestor() { xcb_disconnect(conn_); }

  struct Answer {
    xcb_atom_t property = XCB_NONE;  // of the SelectionNotify
    xcb_atom_t type = XCB_NONE;
    std::string data;
  };

  // Converts CLIPBOARD to `target` into `property` (None allowed) and reads
  // the answer's property without deleting it.
  Answer convert(const std::string& target, const std::string& property) {
    const xcb_atom_t prop = property.empty() ? XCB_NONE : atom(conn_, property);
    xcb_convert_selection(conn_, window_, atom(conn_, "CLIPBOARD"), atom(conn_, target), prop, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    Answer out;
    for (;;) {
      xcb_generic_event_t* event = xcb_wait_for_event(conn_);
      if (event == nullptr) return out;
      const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      if (notified) out.property = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
      std::free(event);
      if (notified) break;
    }
    if (out.property == XCB_NONE) return out;
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window_, out.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24), nullptr);
    if (reply == nullptr) return out;
    out.type = reply->type;
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    out.data.assign(bytes, bytes + xcb_get_property_value_length(reply));
    std::free(reply);
    return out;
  }

  xcb_connection_t* conn() { return conn_; }

 private:
  xcb_connection_t* conn_;
  xcb_window_t window_;
};

class X11Clipboard : public qt::DesktopSuite {
 protected:
  static void SetUpTestSuite() {
    DesktopSuite::SetUpTestSuite();
    use_in_process();
  }

  // The owner threads and the change watch of the test; stopped and joined
  // at its end.
  Helpers helpers;
};

const std::vector<std::filesystem::path> kFiles = {"/home/u/a b.txt", "/home/u/Ünïcode", "/tmp/x"};

TEST_F(X11Clipboard, AFileListIsServedInItsThreeFormatsAndTheTargetsInOrder) {
  ASSERT_TRUE(helpers.set_files(kFiles));
  EXPECT_EQ(xclip_out("TARGETS"),
            "TARGETS\nx-special/gnome-copied-files\ntext/uri-list\nUTF8_STRING\ntext/plain;charset=utf-8\n");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "/home/u/a b.txt\n/home/u/Ünïcode\n/tmp/x");
  EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), "/home/u/a b.txt\n/home/u/Ünïcode\n/tmp/x");
  EXPECT_EQ(xclip_out("text/uri-list"), encode::uri_list(kFiles));
  EXPECT_EQ(xclip_out("x-special/gnome-copied-files"), encode::gnome_copied_files(kFiles));
}

TEST_F(X11Clipboard, ARequestWithoutPropertyIsAnsweredOnTheTargetsNameAndAnUnknownTargetIsRefused) {
  ASSERT_TRUE(helpers.set_files(kFiles));
  Requestor requestor;
  auto by_target = requestor.convert("UTF8_STRING", "");
  EXPECT_EQ(by_target.property, atom(requestor.conn(), "UTF8_STRING"));
  EXPECT_EQ(by_target.type, atom(requestor.conn(), "UTF8_STRING"));
  EXPECT_EQ(by_target.data, "/home/u/a b.txt\n/home/u/Ünïcode\n/tmp/x");

  auto unknown = requestor.convert("image/png", "Q_PASTE");
  EXPECT_EQ(unknown.property, static_cast<xcb_atom_t>(XCB_NONE));
  EXPECT_FALSE(read_target("image/png"));
}

TEST_F(X11Clipboard, ASecondFileListEndsTheFirstOwner) {
  ASSERT_TRUE(helpers.set_files({"/tmp/first"}));
  ASSERT_TRUE(eventually([&] { return helpers.owners_running() == 1; }));
  ASSERT_TRUE(helpers.set_files({"/tmp/second"}));
  EXPECT_TRUE(eventually([&] { return helpers.owners_running() == 1; }));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "/tmp/second");
}

// The threads of this process named `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// The owners and the change watch belong to their Helpers: once it has gone,
// the selection it held has no owner and none of its threads is left.
TEST_F(X11Clipboard, DroppingTheHelpersEndsItsOwnerAndItsWatch) {
  auto own = std::make_unique<Helpers>();
  ASSERT_TRUE(own->set_text("held"));
  ASSERT_TRUE(eventually([&] { return own->change_count().has_value(); }));
  EXPECT_EQ(read_target("UTF8_STRING"), "held");
  EXPECT_EQ(threads_named("clip-owner"), 1u);
  EXPECT_EQ(threads_named("clip-xfixes"), 1u);
  own.reset();
  EXPECT_EQ(threads_named("clip-owner"), 0u);
  EXPECT_EQ(threads_named("clip-xfixes"), 0u);
  EXPECT_EQ(read_target("UTF8_STRING"), std::nullopt);
}

TEST_F(X11Clipboard, AnotherClientTakingTheSelectionEndsTheOwner) {
  ASSERT_TRUE(helpers.set_files({"/tmp/mine"}));
  qt::TempDir dir;
  const auto file = dir.path() / "text";
  std::ofstream(file) << "theirs";
  auto xclip = qt::Child::spawn({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()});
  ASSERT_TRUE(xclip) << xclip.error();
  EXPECT_TRUE(eventually([&] { return helpers.owners_running() == 0; }));
  EXPECT_EQ(xclip_out("UTF8_STRING"), "theirs");
}

TEST_F(X11Clipboard, ALargeFileListGoesIncrementally) {
  std::vector<std::filesystem::path> many;
  for (int i = 0; many.size() < 20000; ++i) many.push_back("/home/u/" + std::string(100, 'a' + i % 26) + std::to_string(i));
  ASSERT_TRUE(helpers.set_files(many));
  Requestor requestor;
  auto first = requestor.convert("UTF8_STRING", "Q_PASTE");
  EXPECT_EQ(first.type, atom(requestor.conn(), "INCR"));
  EXPECT_EQ(xclip_out("UTF8_STRING"), payloads(many).plain);
  EXPECT_EQ(xclip_out("text/uri-list"), encode::uri_list(many));
}

TEST_F(X11Clipboard, ARequestorThatNeverFinishesAnIncrementalTransferIsDropped) {
  std::vector<std::filesystem::path> many(5000, std::filesystem::path("/home/u/" + std::string(200, 'z')));
  ASSERT_TRUE(helpers.set_files(many));
  auto logs = qt::capture_logs("quillory_app::clipboard");
  Requestor stalled;
  ASSERT_EQ(stalled.convert("UTF8_STRING", "Q_PASTE").type, atom(stalled.conn(), "INCR"));
  EXPECT_TRUE(eventually([&] { for (const auto& line : logs->lines())
      if (line.find("clipboard: an incremental transfer made no progress, dropped") != std::string::npos) return true;
    return false; }));
  // The owner goes on serving others.
  EXPECT_EQ(xclip_out("UTF8_STRING"), payloads(many).plain);
}

TEST_F(X11Clipboard, AnEmptyListFailsAndLeavesTheClipboardAlone) {
  ASSERT_TRUE(helpers.set_files({"/tmp/kept"}));
  auto done = helpers.set_files({});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no file");
  EXPECT_EQ(xclip_out("UTF8_STRING"), "/tmp/kept");
}

TEST_F(X11Clipboard, WithoutADisplayTheOwnerReportsIt) {
  const std::string display(quillory_base::sys::env("DISPLAY").value());
  unsetenv("DISPLAY");
  auto done = helpers.set_files({"/tmp/x"});
  setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no X display");
}

TEST_F(X11Clipboard, TheChangeCountMovesWhenAnotherClientCopies) {
  ASSERT_TRUE(eventually([&] { return helpers.change_count().has_value(); }));
  const auto before = *helpers.change_count();
  qt::TempDir dir;
  const auto file = dir.path() / "text";
  std::ofstream(file) << "copied";
  auto xclip = qt::Child::spawn({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()});
  ASSERT_TRUE(xclip) << xclip.error();
  EXPECT_TRUE(eventually([&] { return helpers.change_count() != before; }));
}

// Copies `bytes` with xclip, which stays the owner until the Child goes.
qt::Child xclip_copy(const qt::TempDir& dir, const std::string& bytes) {
  const auto file = dir.path() / "copied";
  std::ofstream(file, std::ios::binary) << bytes;
  auto xclip = qt::Child::spawn({"xclip", "-selection", "clipboard", "-quiet", "-i", file.string()});
  EXPECT_TRUE(xclip) << xclip.error();
  return std::move(*xclip);
}

TEST_F(X11Clipboard, ReadingGetsAnotherOwnersTextWholeAndLargeOnesIncrementally) {
  qt::TempDir dir;
  std::string large;
  while (large.size() < 20'000'000) large += "twenty megabytes of text, line " + std::to_string(large.size()) + "\n";
  for (const std::string& text : {std::string("a small text"), large}) {
    auto owner = xclip_copy(dir, text);
    ASSERT_TRUE(eventually([] { return read_target("TARGETS").has_value(); }));
    auto got = read_target("UTF8_STRING");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), text.size());
    EXPECT_TRUE(*got == text);
  }
}

TEST_F(X11Clipboard, ReadingOurOwnLargeFileListGoesIncrementally) {
  std::vector<std::filesystem::path> many;
  for (int i = 0; i < 20000; ++i) many.push_back("/home/u/" + std::string(60, 'q') + std::to_string(i));
  ASSERT_TRUE(helpers.set_files(many));
  auto got = read_target("text/uri-list");
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == encode::uri_list(many));
}

TEST_F(X11Clipboard, AnOwnerThatNeverAnswersGivesNothing) {
  const test::SilentOwner silent;
  EXPECT_FALSE(read_target("UTF8_STRING"));
}

TEST_F(X11Clipboard, OurTextAndImageAreReadBackByAnotherClientByteForByte) {
  std::string large_text;
  while (large_text.size() < 20'000'000) large_text += "Grüße, line " + std::to_string(large_text.size()) + "\n";
  std::string large_png(12'000'000, '\0');
  for (std::size_t i = 0; i < large_png.size(); ++i) large_png[i] = static_cast<char>(i * 7 + i / 4096);
  struct Case {
    std::string text;  // set as text when `png` is empty
    std::string png;
  };
  const std::vector<Case> cases = {{"short text", ""}, {large_text, ""}, {"", std::string("\x89PNG\r\n\x1a\n", 8)},
                                   {"", large_png}};
  for (const auto& c : cases) {
    const bool image = !c.png.empty();
    ASSERT_TRUE(image ? helpers.set_png(c.png) : helpers.set_text(c.text));
    const std::string got = xclip_out(image ? "image/png" : "UTF8_STRING");
    EXPECT_EQ(got.size(), (image ? c.png : c.text).size());
    EXPECT_TRUE(got == (image ? c.png : c.text));
  }
  ASSERT_TRUE(helpers.set_text("kept"));
  EXPECT_EQ(xclip_out("TARGETS"), "TARGETS\nUTF8_STRING\ntext/plain;charset=utf-8\ntext/plain\n");
  EXPECT_EQ(xclip_out("text/plain"), "kept");
}

TEST_F(X11Clipboard, ANameWithANulByteIsTheEmptyName) {
  Requestor requestor;
  EXPECT_EQ(atom(requestor.conn(), std::string_view("TARGETS\0x", 9)), atom(requestor.conn(), ""));
  EXPECT_NE(atom(requestor.conn(), "TARGETS"), atom(requestor.conn(), ""));
}

}  // namespace
}  // namespace quillory::clipboard::os::linux
