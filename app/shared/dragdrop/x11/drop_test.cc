#include "app/shared/dragdrop/x11/drop.h"

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/shared/clipboard/encode.h"
#include "app/shared/dragdrop/x11/gtk_dnd_peer_test_support.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/xdnd.h"

namespace quillory::dragdrop::x11::drop {
namespace {

using namespace std::chrono_literals;
namespace qt = quillory_testing;
using Finish = qt::DropTarget::Finish;

const std::vector<std::filesystem::path> kPaths = {"/home/u/drops/a b.txt", "/home/u/drops/Ünï", "/tmp/x"};

class XdndDrop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qt::use_program_display(); }
  void SetUp() override { x_.warp(100, 120); }
  qt::XWindows x_;
  std::shared_ptr<qt::LogCapture> logs_ = qt::capture_logs("quillory_app::dragdrop");
  Source source_;
};

TEST_F(XdndDrop, AVersionFiveTargetGetsEnterPositionDropAndTheFileList) {
  qt::DropTarget target({.reads = {"text/uri-list", "x-special/gnome-copied-files", "text/plain;charset=utf-8"}});
  logs_->take();
  auto took = source_.drop_files(kPaths);
  ASSERT_TRUE(took) << took.error();
  EXPECT_TRUE(*took);
  const auto log = target.log();
  EXPECT_EQ(log.types(""), (std::vector<std::string>{"XdndEnter", "XdndPosition", "XdndDrop"}));
  const auto enter = log.of("XdndEnter").at(0);
  EXPECT_EQ(enter.window, target.window());
  EXPECT_EQ(enter.data[1], 5u << 24);
  EXPECT_EQ(target.atom_name(enter.data[2]), "text/uri-list");
  EXPECT_EQ(target.atom_name(enter.data[3]), "x-special/gnome-copied-files");
  EXPECT_EQ(target.atom_name(enter.data[4]), "text/plain;charset=utf-8");
  const auto position = log.of("XdndPosition").at(0);
  EXPECT_EQ(position.data[2], (100u << 16) | 120u);
  EXPECT_EQ(target.atom_name(position.data[4]), "XdndActionCopy");
  EXPECT_EQ(log.reads.at("text/uri-list").bytes, clipboard::encode::uri_list(kPaths));
  EXPECT_EQ(log.reads.at("x-special/gnome-copied-files").bytes, clipboard::encode::gnome_copied_files(kPaths));
  EXPECT_EQ(log.reads.at("text/plain;charset=utf-8").bytes, "/home/u/drops/a b.txt\n/home/u/drops/Ünï\n/tmp/x");
  EXPECT_TRUE(logs_->contains("drag: the XDND drop ended (took: true, served: true)"));
  EXPECT_EQ(source_.window(), 0u);
}

TEST_F(XdndDrop, TheTargetsListUtf8AndAnUnknownTypeAreAnsweredAsServed) {
  qt::DropTarget target({.reads = {"TARGETS", "UTF8_STRING", "image/png"}});
  ASSERT_TRUE(source_.drop_files(kPaths).value_or(false));
  const auto log = target.log();
  const auto& targets = log.reads.at("TARGETS");
  ASSERT_EQ(targets.type, "ATOM");
  std::vector<std::string> names;
  for (std::size_t i = 0; i + 4 <= targets.bytes.size(); i += 4) {
    std::uint32_t a = 0;
    std::memcpy(&a, targets.bytes.data() + i, 4);
    names.push_back(target.atom_name(a));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files",
                                             "text/plain;charset=utf-8", "UTF8_STRING", "TARGETS"}));
  EXPECT_EQ(log.reads.at("UTF8_STRING").bytes, "/home/u/drops/a b.txt\n/home/u/drops/Ünï\n/tmp/x");
  EXPECT_EQ(log.reads.at("image/png").property, 0u);
}

// The version a target announces decides what Enter carries and whether a
// finish may say "not taken".
TEST_F(XdndDrop, TheVersionIsTheSmallerOfFiveAndTheTargetsAndDecidesTheFinish) {
  struct Case {
    std::uint32_t version;
    Finish finish;
    std::uint32_t sent;
    bool took;
  };
  for (const Case c : {Case{4, Finish::Refused, 4, true}, Case{6, Finish::Refused, 5, false},
                       Case{6, Finish::Took, 5, true}, Case{3, Finish::Refused, 3, true}}) {
    SCOPED_TRACE(c.version);
    qt::DropTarget target({.version = c.version, .finish = c.finish});
    auto took = source_.drop_files(kPaths);
    ASSERT_TRUE(took) << took.error();
    EXPECT_EQ(*took, c.took);
    EXPECT_EQ(target.log().of("XdndEnter").at(0).data[1], c.sent << 24);
  }
}

TEST_F(XdndDrop, AVersionTwoWindowIsPassedOverForADeeperOneOrNothing) {
  const auto outer = x_.window(x_.root(), {{"XdndAware", 2}});
  {
    logs_->take();
    EXPECT_EQ(source_.drop_files(kPaths), false);
    EXPECT_TRUE(logs_->contains("drag: no window at the drop point takes a drop (x: 100, y: 120)"));
  }
  qt::DropTarget inner({.parent = outer});
  EXPECT_EQ(source_.drop_files(kPaths), true);
  EXPECT_EQ(inner.log().of("XdndDrop").size(), 1u);
}

TEST_F(XdndDrop, MessagesGoToAProxyThatNamesItselfWithTheWindowUnderThePointerInThem) {
  qt::DropTarget proxy({.mapped = false, .self_proxy = true});
  const auto window = x_.window(x_.root(), {}, {{"XdndProxy", proxy.window()}});
  logs_->take();
  EXPECT_EQ(source_.drop_files(kPaths), true);
  const auto log = proxy.log();
  ASSERT_EQ(log.types(""), (std::vector<std::string>{"XdndEnter", "XdndPosition", "XdndDrop"}));
  for (const auto& m : log.messages) EXPECT_EQ(m.window, window);
  EXPECT_TRUE(logs_->contains("proxy: true"));
}

TEST_F(XdndDrop, AProxyWithoutItsOwnProxyPropertyLeavesTheWindowsOwnAwareness) {
  const auto stray = x_.window(x_.root(), {{"XdndAware", 5}}, {}, false);
  qt::DropTarget target({});
  x_.set_proxy(target.window(), stray);
  EXPECT_EQ(source_.drop_files(kPaths), true);
  EXPECT_EQ(target.log().of("XdndDrop").size(), 1u);
  const auto elsewhere = x_.window(x_.root(), {}, {{"XdndProxy", target.window()}}, false);
  x_.set_proxy(target.window(), elsewhere);  // a proxy naming another window
  EXPECT_EQ(source_.drop_files(kPaths), true);
  EXPECT_EQ(target.log().of("XdndDrop").size(), 2u);
}

TEST_F(XdndDrop, TwoRefusalsBringTwoRepeatedPositionsThenTheDrop) {
  qt::DropTarget target({.accepts = {false, false, true}});
  EXPECT_EQ(source_.drop_files(kPaths), true);
  const auto positions = target.log().of("XdndPosition");
  ASSERT_EQ(positions.size(), 3u);
  for (std::size_t i = 1; i < positions.size(); ++i) {
    EXPECT_EQ(positions[i].data, positions[0].data);
    EXPECT_GE(positions[i].at - positions[i - 1].at, kRepeatAfter - 10ms);  // never sooner than asked
  }
  EXPECT_EQ(target.log().of("XdndDrop").size(), 1u);
}

TEST_F(XdndDrop, ATargetThatNeverAcceptsGetsALeaveAndFalse) {
  qt::DropTarget target({.accepts = {false}});
  logs_->take();
  EXPECT_EQ(source_.drop_files(kPaths), false);
  EXPECT_TRUE(logs_->contains("drag: the window at the drop point refused the files"));
  EXPECT_TRUE(qt::eventually([&] { return target.log().types("").back() == "XdndLeave"; })) << ::testing::PrintToString(target.log().types(""));
  EXPECT_EQ(target.log().of("XdndDrop").size(), 0u);
}

TEST_F(XdndDrop, ATargetThatReadsButNeverFinishesHasTheFiles) {
  qt::DropTarget target({.finish = Finish::Never});
  logs_->take();
  EXPECT_EQ(source_.drop_files(kPaths), true);
  EXPECT_TRUE(logs_->contains("drag: no XdndFinished, but the target has the file list"));
  EXPECT_EQ(target.log().of("XdndLeave").size(), 0u);
}

TEST_F(XdndDrop, ATargetThatNeitherReadsNorFinishesIsAnErrorAndGetsALeave) {
  qt::DropTarget target({.reads = {}, .finish = Finish::Never});
  auto took = source_.drop_files(kPaths);
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error(), kNotEnded);
  EXPECT_TRUE(qt::eventually([&] { return target.log().types("").back() == "XdndLeave"; })) << ::testing::PrintToString(target.log().types(""));
}

TEST_F(XdndDrop, TwoDropsAtOnceRunOneAfterTheOther) {
  qt::DropTarget target({});
  auto first = std::async(std::launch::async, [this] { return source_.drop_files(kPaths); });
  auto second = std::async(std::launch::async, [this] { return source_.drop_files(kPaths); });
  EXPECT_EQ(first.get(), true);
  EXPECT_EQ(second.get(), true);
  // Each drop's three messages come together.
  EXPECT_EQ(target.log().types(""), (std::vector<std::string>{"XdndEnter", "XdndPosition", "XdndDrop", "XdndEnter",
                                                               "XdndPosition", "XdndDrop"}));
}

// A GTK 3 target in a process of its own takes the drop and gets the files
// as their URIs, in order.
TEST_F(XdndDrop, AGtkTargetInAProcessOfItsOwnGetsTheFilesAsUris) {
  auto peer = test::start_dnd_peer(QUILLORY_GTK_DND_PEER, {"target"});
  ASSERT_TRUE(peer) << peer.error();
  auto took = source_.drop_files(kPaths);
  ASSERT_TRUE(took) << took.error();
  EXPECT_TRUE(*took);
  std::vector<std::string> got;
  for (auto line = peer->line(); line && *line != "end"; line = peer->line())
    got.push_back(*line);
  const std::string list = clipboard::encode::uri_list(kPaths);
  std::vector<std::string> sent;
  for (auto line : quillory_base::text::split_lines(list))
    if (!line.empty()) sent.emplace_back(line);
  EXPECT_EQ(got, sent);
  auto status = peer->end();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace quillory::dragdrop::x11::drop
