// Random typing through the paste gate, with pastes ending in a replay or
// not at random moments: every press the host gets is followed by its
// release. The host never sees more releases of a key than presses, and
// once the user has let every key go and the paste has ended, no key is
// down there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "app/shared/clipboard/model.h"
#include "testing/fuzz_input.h"

namespace {

namespace model = quillory::clipboard::model;
using quillory_testing::fuzz_check;

// Modifiers, the chord keys and two others.
constexpr std::array<std::uint32_t, 12> kCodes{29, 97, 42, 54, 56, 100, 125, 126, 47, 110, 30, 1};

// Presses minus releases per key, as the host counts them.
struct Host {
  std::map<std::uint32_t, int> down;
  void send(std::uint32_t code, bool pressed) {
    int& n = down[code];
    n += pressed ? 1 : -1;
    fuzz_check(n >= 0);
    if (n == 0) down.erase(code);
  }
};

struct Run {
  model::PasteGate gate;
  Host host;
  std::set<std::uint32_t> user_down;
  bool pasting = false;

  void key(std::uint32_t code, bool enabled) {
    const bool pressed = !user_down.contains(code);
    if (pressed) user_down.insert(code);
    else user_down.erase(code);
    switch (gate.on_key(code, pressed, enabled)) {
      case model::KeyAction::Pass:
        host.send(code, pressed);
        break;
      case model::KeyAction::Swallow:
        break;
      case model::KeyAction::Hold:
        fuzz_check(!pasting);
        pasting = true;
        break;
    }
  }

  void end_paste(bool replay) {
    if (!pasting) return;
    pasting = false;
    if (!replay) {
      gate.held.reset();
      return;
    }
    for (auto [code, pressed] : gate.finish()) host.send(code, pressed);
    fuzz_check(!gate.held);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillory_testing::FuzzInput in{data, size};
  Run run;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    if (op < 0xe0) {
      run.key(kCodes[op % kCodes.size()], /*enabled=*/op < 0xc0);
    } else {
      run.end_paste((op & 1) != 0);
    }
  }
  const std::set<std::uint32_t> left = run.user_down;
  for (std::uint32_t code : left) run.key(code, true);
  run.end_paste(in.byte() % 2 == 0);
  fuzz_check(run.host.down.empty());
  fuzz_check(run.gate.down.empty() && run.gate.swallowed.empty());
  return 0;
}
