#pragma once

// The success condition of an autonomous UI task: what must be seen on the
// screen (elements with a role, label and value, a window title) or in the
// user's Downloads folder before the task counts as done. The planner never
// decides that; the task checks it on each observation.
//
//   auto c = json::from_value<ui::Condition>(args["success"]);  // unknown keys refused
//   if (auto refusal = c->validate()) return *refusal;
//   c->describe();          // "The task is complete only when the computer checks all of this: ..."
//   c->matches_with(observation, ui::Seen{});   // the screen part on one observation
//   c->downloaded(ui::downloads_dir(), since); // a completed file's name, or nothing
//
// Observations are the JSON objects of observe_ui ("app", "window",
// "elements" with each element's "role", "label", "value", "context",
// "password"); a missing or wrongly typed member counts as empty. Everything
// here is pure or reads only the file system, and keeps no state: any
// thread may call it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "base/json/json.h"
#include "base/short_names.h"

namespace quillory::account::ui {

using WallTime = std::chrono::system_clock::time_point;

// One element's state on an observation: shown as asked (true), shown with
// another value (false), not shown (nothing).
using Seen = std::optional<bool>;

// Bounds of a condition, in characters.
inline constexpr std::size_t kMaxRole = 100;
inline constexpr std::size_t kMaxLabel = 500;
inline constexpr std::size_t kMaxValue = 2000;
inline constexpr std::size_t kMaxWindowTitle = 500;
inline constexpr std::size_t kMaxNameContains = 200;
inline constexpr std::size_t kMaxExtension = 16;
inline constexpr std::size_t kMaxElements = 8;  // beyond the main role and label
// Directory entries a Downloads test reads at most: a folder of many files
// costs one bounded scan per observation, never more.
inline constexpr std::size_t kMaxDownloadEntries = 5000;

inline constexpr std::string_view kConditionRefusal =
    "success needs role and label (optional value, contains), elements (at most 8 more role/label/value), "
    "window_title, or download {name_contains, extension}";

// A further element that must be shown.
struct ElementCondition {
  std::string role;
  std::string label;
  std::optional<std::string> value;
  friend bool operator==(const ElementCondition&, const ElementCondition&) = default;
};

// A completed download that must have appeared; with neither member any
// new complete file counts.
struct Download {
  std::optional<std::string> name_contains;
  std::optional<std::string> extension;  // without or with leading full stops: "pdf", ".pdf"
  friend bool operator==(const Download&, const Download&) = default;
};

struct Condition {
  std::optional<std::string> role;   // only with label
  std::optional<std::string> label;
  std::optional<std::string> value;  // only with role and label
  bool contains = false;             // label and value tests are case-insensitive substring tests
  std::optional<std::string> window_title;
  std::optional<Download> download;
  std::vector<ElementCondition> elements;

  friend bool operator==(const Condition&, const Condition&) = default;

  // Nothing when the condition is usable, else kConditionRefusal whatever
  // rule failed: a lone role or label, blank or over-long texts, a value
  // without role and label, an extension with "/" or "\", more than
  // kMaxElements entries, or no criterion at all ("contains" alone is none).
  std::optional<std::string> validate() const;

  // The condition in words, for the planner and the task record.
  std::string describe() const;

  // Whether one listed element of `observation` has this role (ASCII case
  // ignored), this label (its label, else its value, else its context) and,
  // when asked, this value, under this condition's "contains" rule. A
  // password element never matches; an observation without a non-empty
  // "elements" array matches nothing.
  bool shows(const json::Value& observation, std::string_view role, std::string_view label,
             const std::optional<std::string>& value) const;

  // One state per entry of `elements`, in order.
  std::vector<Seen> element_states(const json::Value& observation) const;

  // The screen part: the main element, then `elements` (true: seen on some
  // observation of this window, so not checked again; false: fails; nothing:
  // checked on this observation), then the window title.
  bool matches_with(const json::Value& observation, Seen elements_seen) const;

  // The name of the first completed download in `folder` that changed at or
  // after `since` and fits `download`; an empty name when the condition has
  // no download part; nothing when none fits or the folder cannot be listed.
  // Entries are read with lstat only (a link is never followed) and never
  // opened.
  std::optional<std::string> downloaded(const std::optional<std::filesystem::path>& folder, WallTime since) const;

  // Whether a partial download (".part", ".crdownload", ...) fitting
  // "name_contains" changed in `folder` at or after `since`.
  bool downloading(const std::optional<std::filesystem::path>& folder, WallTime since) const;
};

// $HOME/Downloads; nothing when HOME is unset or empty.
std::optional<std::filesystem::path> downloads_dir();

// The later of the modification and status-change times of `meta`.
std::optional<WallTime> changed(const struct stat& meta);

constexpr auto json_shape(json::Tag<ElementCondition>) {
  return json::record("ElementCondition", json::req("role", &ElementCondition::role),
                      json::req("label", &ElementCondition::label),
                      json::def("value", &ElementCondition::value).skip_if_default())
      .deny_unknown_fields();
}
constexpr auto json_shape(json::Tag<Download>) {
  return json::record("Download", json::def("name_contains", &Download::name_contains).skip_if_default(),
                      json::def("extension", &Download::extension).skip_if_default())
      .deny_unknown_fields();
}
constexpr auto json_shape(json::Tag<Condition>) {
  return json::record("Condition", json::def("role", &Condition::role).skip_if_default(),
                      json::def("label", &Condition::label).skip_if_default(),
                      json::def("value", &Condition::value).skip_if_default(),
                      json::def("contains", &Condition::contains).skip_if_default(),
                      json::def("window_title", &Condition::window_title).skip_if_default(),
                      json::def("download", &Condition::download).skip_if_default(),
                      json::def("elements", &Condition::elements).skip_if_default())
      .deny_unknown_fields();
}

}  // namespace quillory::account::ui
