#pragma once

// What one accessibility read of the front window gives the AI agent's
// tools: a Tree of Elements with neutral role names, short quoted texts and
// centres and sizes in pixels of the agent's last screenshot, and the text
// form in which the tools show such a tree.
//
//   ax::Tree tree = ...;                                   // one read
//   std::string shown = ax::answer(tree, "save", frame);   // header and one line per element
//   auto role = ax::role_name("AXPushButton");              // "Button"
//
// The types used across a read are declared here too: ax_linux::Node (an
// accessible object's bus reference, an element's identity across reads)
// and ui::Target (what a native action needs of one element).
//
// Everything here is plain data and pure functions, safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/actions.h"
#include "core/agent/screens.h"
#include "core/pipeline/command.h"

namespace quillory::account {

namespace ax_linux {

// An accessible object on the accessibility bus. Two nodes are the same
// object when both strings are equal byte for byte.
struct Node {
  std::string bus_name;
  std::string path;
  bool operator==(const Node&) const = default;
};

}  // namespace ax_linux

namespace ui {

// What a native action needs of one element of a native-mode read.
struct Target {
  ax_linux::Node node;                  // identity: two targets name one element when equal
  std::string name;                     // the accessible name, or the description when the name is blank
  std::string value;                    // the value text, before cutting
  std::vector<std::string> operations;  // "CLICK" and/or "TYPE_TEXT", in that order
  bool password = false;
  bool operator==(const Target&) const = default;
};

}  // namespace ui

namespace ax {

using Frame = quillory_core::agent::actions::Frame;
using Placement = quillory_core::agent::screens::Placement;
using LinuxDisplay = quillory_core::pipeline::LinuxDisplay;

// What the caller asks to read. Only `window` can be read on this
// platform; the others belong to the tools' shared vocabulary.
struct Surface {
  enum Kind : std::uint8_t { window = 0, menu_bar = 1, dock = 2, menu_bar_extras = 3 };
  Kind kind = window;

  // The exact, case-sensitive name of a surface; anything else gives none.
  static std::optional<Surface> parse(std::string_view text);
  // "window", "menu_bar", "dock" or "menu_bar_extras".
  std::string_view name() const;
  bool operator==(const Surface&) const = default;
};

// Texts are collapsed and cut to this many characters, the last "…".
inline constexpr std::size_t kTextChars = 80;

// One element as shown to an agent.
struct Element {
  std::string role;  // neutral role name (role_name)
  std::string text;  // element_text's form; may be empty
  std::int64_t x = 0, y = 0;  // centre, in pixels of the last screenshot
  std::int64_t w = 0, h = 0;  // size in screenshot pixels
  bool disabled = false;
  bool focused = false;
  bool selected = false;
  std::optional<bool> expanded;  // set only for expandable elements
  std::optional<bool> checked;   // set only for toggles and checkable elements
  bool operator==(const Element&) const = default;

  // Role, space, text, " (x,y) wxh", then " disabled" and " focused" when
  // set; an element without text has two spaces after its role.
  std::string line() const;
};

// A structural node of a read. Nothing on this platform makes them; the
// two strings and the rectangle are carried for the shared model only.
struct Node {
  std::optional<std::size_t> parent;  // index into Tree::nodes
  bool marker = false;
  std::string first, second;
  std::array<double, 4> rect{};
  bool operator==(const Node&) const = default;
};

// One read of the front window. Every index in `targets` is a position in
// `elements`, in ascending order; `seen` is at least elements.size().
struct Tree {
  std::string app;     // the front application's accessible name; may be empty
  std::string window;  // the front window's title; may be empty
  std::vector<Element> elements;  // depth-first, document order
  std::vector<std::pair<std::size_t, ui::Target>> targets;  // native mode only
  std::vector<Node> nodes;                // empty on Linux
  std::vector<std::size_t> element_nodes;  // empty on Linux
  std::optional<ax_linux::Node> window_node;  // native mode only
  std::size_t seen = 0;  // accessible objects visited
  bool cut = false;      // a limit stopped the walk
  Surface surface;
  bool operator==(const Tree&) const = default;

  // The node of element `index`, or none: an index without a node entry,
  // or one outside `nodes`, has none.
  const Node* node_of(std::size_t index) const;
};

// What a read asks for.
struct Request {
  std::optional<std::string> query;  // keep only elements whose line contains it
  std::size_t limit = 0;             // the most elements to keep
  bool all_windows = false;          // every window of the front application
  bool native = false;               // active-window check, targets, longer texts
  Surface surface;
};

// `text` split at Unicode white space and joined with single spaces; beyond
// kTextChars characters its first 79 and "…".
std::string cut(std::string_view text);

// The first non-blank candidate as the quoted label, then the value as
// "value=" and its quoted form, or the quoted value alone without a label;
// the value is left out when blank or equal (bytes) to the label. Empty
// with neither.
std::string element_text(const std::array<std::string_view, 3>& candidates, std::string_view value);

// The neutral name of a role name: leading "AX"s removed, then the fields,
// static texts, links and push buttons of every platform mapped to one name
// each; other names unchanged (case-sensitive).
std::string role_name(std::string_view role);

// The tree as the tools show it: a header line naming the window, the
// application, the counts, the query and whether the list is cut, then one
// line per element, or a sentence that nothing matches. Only the frame's
// image size is used.
std::string answer(const Tree& tree, const std::optional<std::string_view>& query, const Frame& frame);

// The whole desktop's size in pixels: the bounding box of `displays`, or,
// when there are none or the box is empty, the frame's image size scaled up
// by its region and the placement (absent: the whole desktop). The walk
// refuses a size that is not positive.
std::pair<double, double> desktop_size(const std::vector<LinuxDisplay>& displays, const Frame& frame,
                                       const std::optional<Placement>& placement);

// The refusal of a surface that cannot be read here, or none for `window`.
std::optional<std::string> surface_refusal(Surface surface);

inline constexpr std::string_view kNoElementText =
    "No element matches. The application may not expose its elements: use the screenshot.";

}  // namespace ax
}  // namespace quillory::account
