#pragma once

// Text matching of the UI-task planner: whether a goal names a control,
// whether a label is search-like, whether a label is forbidden.
//
//   uvo::plain("E-mail address:")                    // "e mail address"
//   uvo::named("Click \"Go\"", "Go", "")              // true: short labels only in quotes
//   uvo::named("Save all changes", "Save", "")        // true: whole words of the goal
//   uvo::forbidden("Repayment", {"pay"})              // true: a substring, case ignored
//
// Pure functions of their arguments: any thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace quillory::account::uvo {

namespace json = quillory_base::json;

// `s` lower-cased (full Unicode lower-casing), split at every character that
// is neither alphabetic nor numeric, the pieces joined by single spaces.
std::string plain(std::string_view s);

// Whether the plain form of `label` starts with a word of search or choice
// ("search", "pesquis", "filter", "select", "type to", ...), compared byte
// for byte: "Type to search…" and "Pesquisar" are, "Researcher" is not.
bool search_label(std::string_view label);

// Whether `goal` names the control: its label, or its context when the
// label is not search-like. A plain form of one or two characters is named
// only in quotation marks (press "OK"), a longer one as whole words of the
// goal; an empty plain form never.
bool named(std::string_view goal, std::string_view label, std::string_view context);

// Whether lower-cased `label` contains one of `forbidden_labels` (trimmed,
// lower-cased). The labels must not be blank.
bool forbidden(std::string_view label, const std::vector<std::string>& forbidden_labels);

// The controls of `observation` that `forbidden_labels` hide: enabled
// elements with a non-empty "actions" array and a forbidden "label". 0
// without an "elements" array.
std::size_t hidden_controls(const json::Value& observation, const std::vector<std::string>& forbidden_labels);

}  // namespace quillory::account::uvo
