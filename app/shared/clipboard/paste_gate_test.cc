#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shared/clipboard/model.h"

namespace {

namespace model = quillory::clipboard::model;
using model::KeyAction;
using model::KeyEvent;

constexpr std::uint32_t kCtrl = 29, kRightCtrl = 97, kShift = 42, kAlt = 56, kMeta = 125;
constexpr std::uint32_t kV = 47, kInsert = 110, kA = 30;

struct ChordCase {
  std::string name;
  std::vector<std::uint32_t> mods;
  std::uint32_t key;
  bool chord;
};

TEST(PasteGate, ChordTable) {
  const std::vector<ChordCase> cases = {
      {"Ctrl+V", {kCtrl}, kV, true},
      {"right Ctrl+V", {kRightCtrl}, kV, true},
      {"Meta+V", {kMeta}, kV, true},
      {"Ctrl+Shift+V", {kCtrl, kShift}, kV, true},
      {"Meta+Shift+V", {kMeta, kShift}, kV, true},
      {"Ctrl+Meta+V", {kCtrl, kMeta}, kV, true},
      {"Shift+Insert", {kShift}, kInsert, true},
      {"Ctrl+Alt+V", {kCtrl, kAlt}, kV, false},
      {"Alt+Meta+V", {kAlt, kMeta}, kV, false},
      {"V", {}, kV, false},
      {"Shift+V", {kShift}, kV, false},
      {"Ctrl+Shift+Insert", {kCtrl, kShift}, kInsert, false},
      {"Meta+Shift+Insert", {kMeta, kShift}, kInsert, false},
      {"Insert", {}, kInsert, false},
      {"Ctrl+A", {kCtrl}, kA, false},
  };
  for (const auto& c : cases) {
    model::PasteGate gate;
    for (std::uint32_t m : c.mods) EXPECT_EQ(gate.on_key(m, true, true), KeyAction::Pass) << c.name;
    EXPECT_EQ(gate.on_key(c.key, true, true), c.chord ? KeyAction::Hold : KeyAction::Pass) << c.name;
    EXPECT_EQ(gate.on_key(c.key, false, true), c.chord ? KeyAction::Swallow : KeyAction::Pass) << c.name;
  }
}

TEST(PasteGate, DisabledPassesEveryKey) {
  model::PasteGate gate;
  for (std::uint32_t k : {kCtrl, kV}) EXPECT_EQ(gate.on_key(k, true, false), KeyAction::Pass);
  EXPECT_EQ(gate.on_key(kV, false, false), KeyAction::Pass);
  EXPECT_EQ(gate.on_key(kShift, true, false), KeyAction::Pass);
  EXPECT_EQ(gate.on_key(kInsert, true, false), KeyAction::Pass);
  EXPECT_FALSE(gate.held);
}

TEST(PasteGate, ModifiersPassWhileHeldAndSecondChordStartsNothing) {
  model::PasteGate gate;
  EXPECT_EQ(gate.on_key(kCtrl, true, true), KeyAction::Pass);
  EXPECT_EQ(gate.on_key(kV, true, true), KeyAction::Hold);
  EXPECT_EQ(gate.on_key(kV, false, true), KeyAction::Swallow);
  EXPECT_EQ(gate.on_key(kShift, true, true), KeyAction::Pass);
  EXPECT_EQ(gate.on_key(kShift, false, true), KeyAction::Pass);
  EXPECT_EQ(gate.on_key(kA, true, true), KeyAction::Pass);
  // A second Ctrl+V while the first paste runs.
  EXPECT_EQ(gate.on_key(kV, true, true), KeyAction::Swallow);
  EXPECT_EQ(gate.on_key(kV, false, true), KeyAction::Swallow);
  // The replay is the first chord's, once.
  EXPECT_EQ(gate.finish(), (std::vector<KeyEvent>{{kV, true}, {kV, false}}));
  EXPECT_TRUE(gate.finish().empty());
  EXPECT_EQ(gate.on_key(kV, true, true), KeyAction::Hold);
}

TEST(PasteGate, ReplayWithCtrlStillDown) {
  model::PasteGate gate;
  gate.on_key(kCtrl, true, true);
  ASSERT_EQ(gate.on_key(kV, true, true), KeyAction::Hold);
  gate.on_key(kV, false, true);
  EXPECT_EQ(gate.held, (model::HeldChord{.mods = {kCtrl}, .key = kV}));
  EXPECT_EQ(gate.finish(), (std::vector<KeyEvent>{{kV, true}, {kV, false}}));
  EXPECT_FALSE(gate.held);
}

TEST(PasteGate, ReplayAfterCtrlWasReleased) {
  model::PasteGate gate;
  gate.on_key(kShift, true, true);
  gate.on_key(kCtrl, true, true);
  ASSERT_EQ(gate.on_key(kV, true, true), KeyAction::Hold);
  gate.on_key(kV, false, true);
  EXPECT_EQ(gate.on_key(kCtrl, false, true), KeyAction::Pass);
  EXPECT_EQ(gate.on_key(kShift, false, true), KeyAction::Pass);
  // Released modifiers come back in ascending order and go in reverse.
  EXPECT_EQ(gate.finish(), (std::vector<KeyEvent>{{kCtrl, true}, {kShift, true}, {kV, true}, {kV, false},
                                                   {kShift, false}, {kCtrl, false}}));
}

TEST(PasteGate, ChordKeyReleasedAfterTheReplayIsSwallowed) {
  model::PasteGate gate;
  gate.on_key(kShift, true, true);
  ASSERT_EQ(gate.on_key(kInsert, true, true), KeyAction::Hold);
  EXPECT_EQ(gate.finish(), (std::vector<KeyEvent>{{kInsert, true}, {kInsert, false}}));
  EXPECT_EQ(gate.on_key(kInsert, false, true), KeyAction::Swallow);
  EXPECT_TRUE(gate.swallowed.empty());
}

}  // namespace
