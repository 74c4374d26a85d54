// Observations of arbitrary trees: the answer lists at most 350 elements,
// each with an id of an element that exists; act_on_element's arguments
// from arbitrary JSON are refused or name an element with a target; a root
// read from one observation applies to another without breaking either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/agent/reader/observation.h"
#include "base/rt/clock.h"

namespace {

using namespace quillory::account;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::int64_t number() { return static_cast<std::int8_t>(byte()) * 8; }
  std::string text() {
    std::string out;
    for (std::size_t n = byte() % 6; n > 0 && !empty(); --n) {
      constexpr std::string_view kPieces[] = {"a", " ", "_", "\"", " value=", "x_y", "É", "1"};
      out += kPieces[byte() % 8];
    }
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

ax::Tree tree_from(Bytes& in) {
  constexpr std::string_view kRoles[] = {"Button", "Text", "ListItem", "CheckBox", "ComboBox",
                                         "List",   "Row",  "Splitter", "Option",   "TextField"};
  constexpr std::string_view kOps[] = {"CLICK", "TYPE_TEXT"};
  ax::Tree tree;
  const std::size_t count = in.byte() * 2;
  for (std::size_t i = 0; i < count && !in.empty(); ++i) {
    const std::uint8_t flags = in.byte();
    ax::Element e{.role = std::string(kRoles[in.byte() % 10]), .text = in.text(), .x = in.number(),
                  .y = in.number(), .w = in.number(), .h = in.number()};
    e.disabled = flags & 1;
    if (flags & 2) e.checked = (flags & 4) != 0;
    if (flags & 8) e.expanded = (flags & 16) != 0;
    if (flags & 32) {
      ui::Target t{.node = {":1.1", "/" + std::to_string(in.byte() % 4)}, .name = in.text(), .value = in.text()};
      if (flags & 64) t.operations.emplace_back(kOps[in.byte() % 2]);
      t.password = flags & 128;
      tree.targets.emplace_back(tree.elements.size(), std::move(t));
    }
    tree.elements.push_back(std::move(e));
  }
  if (in.byte() & 1) {
    for (std::size_t i = 0; i < tree.elements.size(); ++i) {
      ax::Node n{.marker = (in.byte() & 1) != 0};
      if (i > 0 && (in.byte() & 1)) n.parent = in.byte() % (i + 1);
      tree.nodes.push_back(n);
      tree.element_nodes.push_back(in.byte() % (tree.elements.size() + 1));
    }
  }
  tree.seen = tree.elements.size();
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  quillory_base::rt::ManualClock clock;
  quillory_core::agent::screens::Screen screen;
  screen.width = 1 + in.byte() * 8;
  screen.height = 1 + in.byte() * 8;
  auto mapping = ui::coordinates(screen);
  if (!mapping) __builtin_trap();
  auto o = ui::Observation::make(tree_from(in), screen, *mapping, 1, clock);
  const std::size_t n = o.tree.elements.size();
  if (o.contexts.size() != n) __builtin_trap();

  if (n > 0) {
    auto root = o.root_of("e" + std::to_string(1 + in.byte() % n));
    auto other = ui::Observation::make(tree_from(in), screen, *mapping, 1, clock);
    if (root && other.set_root(*root) && other.root->index >= other.tree.elements.size()) __builtin_trap();
    (void)other.answer();
  }

  const auto answer = o.answer();
  const auto& elements = answer["elements"];
  if (elements.size() > ui::kMaxListed) __builtin_trap();
  for (const auto& e : elements) {
    const std::string id = e["id"].get<std::string>();
    auto chosen_root = o.root_of(id);
    if (!chosen_root && chosen_root.error() == ui::kBadRootText) __builtin_trap();
  }

  const std::string ops[] = {"CLICK", "TYPE_TEXT", "CHECK", "EXPAND", "SCROLL", "click"};
  auto args = quillory_base::json::Value{{"observation_id", o.id},
                                         {"element_id", "e" + in.text() + std::to_string(in.byte())},
                                         {"operation", ops[in.byte() % 6]}};
  if (auto chosen = o.target(args, clock)) {
    if (chosen->index >= n || chosen->target != o.target_of(chosen->index)) __builtin_trap();
  }
  if (n > 0) {
    auto fresh = tree_from(in);
    if (!fresh.elements.empty()) o.absorb(in.byte() % n, fresh, in.byte() % fresh.elements.size());
  }
  return 0;
}
