#include "app/account/uvo.h"

#include <array>

#include "base/text/text.h"

namespace quillory::account::uvo {
namespace {

namespace text = quillory_base::text;

constexpr std::array<std::string_view, 13> kSearchPrefixes{
    "search", "pesquis", "busca",  "buscar", "procur", "filter", "filtr",
    "select", "selecion", "choose", "escolh", "type to", "digite"};

// Opening and closing quotation marks a goal may put around a short label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kQuotes{{
    {"\"", "\""},
    {"'", "'"},
    {"\u201c", "\u201d"},
    {"\u2018", "\u2019"},
    {"\u00ab", "\u00bb"},
}};

struct Goal {
  std::string padded;   // " " + plain form + " "
  std::string lowered;  // lower-cased, punctuation kept
};

bool matches(const Goal& goal, std::string_view t) {
  const std::string p = plain(t);
  const std::size_t n = text::count_scalars(p);
  if (n == 0) return false;
  if (n <= 2) {
    for (const auto& [open, close] : kQuotes) {
      if (goal.lowered.find(std::string(open) + p + std::string(close)) != std::string::npos) return true;
    }
    return false;
  }
  return goal.padded.find(" " + p + " ") != std::string::npos;
}

}  // namespace

std::string plain(std::string_view s) {
  const std::string lower = text::to_lower(s);
  std::string out;
  std::string word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (std::size_t pos = 0; pos < lower.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(lower, pos);
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      word.append(lower, start, pos - start);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

bool search_label(std::string_view label) {
  const std::string p = plain(label);
  for (const auto prefix : kSearchPrefixes)
    if (p.starts_with(prefix)) return true;
  return false;
}

bool named(std::string_view goal, std::string_view label, std::string_view context) {
  const Goal g{" " + plain(goal) + " ", text::to_lower(goal)};
  return matches(g, label) || (!search_label(label) && matches(g, context));
}

bool forbidden(std::string_view label, const std::vector<std::string>& forbidden_labels) {
  const std::string lower = text::to_lower(label);
  for (const auto& f : forbidden_labels)
    if (lower.find(text::to_lower(text::trim(f))) != std::string::npos) return true;
  return false;
}

std::size_t hidden_controls(const json::Value& observation, const std::vector<std::string>& forbidden_labels) {
  if (!observation.is_object()) return 0;
  const auto list = observation.find("elements");
  if (list == observation.end() || !list->is_array()) return 0;
  std::size_t count = 0;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    const auto enabled = e.find("enabled");
    const auto actions = e.find("actions");
    const auto label = e.find("label");
    if (enabled == e.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    if (actions == e.end() || !actions->is_array() || actions->empty()) continue;
    const bool text = label != e.end() && label->is_string();
    if (forbidden(text ? std::string_view(label->get_ref<const std::string&>()) : std::string_view(), forbidden_labels)) {
      ++count;
    }
  }
  return count;
}

}  // namespace quillory::account::uvo
