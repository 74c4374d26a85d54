// The planner's reading of outside data. The input is one JSON text: an
// observation object, optionally with "answers" (a planner response) and
// "budget". Whatever it holds: the parts never overlap and cover the
// elements in order, every offered key names an element of its part, and an
// answer that does not fit its question is never read as a pick.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/agent/planner/uvo.h"
#include "base/short_names.h"

namespace uvo = quillory::account::uvo;
using namespace quillory_base::short_names;

namespace {

// Whether `answer` fits a question whose options are `options`, by the
// rules written out once more: a string choice among them, confidence and
// probabilities in [0, 1], exactly the options, summing to 1 ± 0.02, none
// above the chosen one.
bool fits(const json::Value& answer, const std::set<std::string>& options) {
  if (!answer.is_object() || options.empty()) return false;
  const auto c = answer.find("choice");
  const auto conf = answer.find("confidence");
  const auto p = answer.find("probabilities");
  if (c == answer.end() || !c->is_string() || !options.contains(c->get<std::string>())) return false;
  const auto unit = [](const json::Value& v) {
    return v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 1;
  };
  if (conf == answer.end() || !unit(*conf)) return false;
  if (p == answer.end() || !p->is_object() || p->size() != options.size()) return false;
  double sum = 0;
  for (const auto& o : options) {
    const auto it = p->find(o);
    if (it == p->end() || !unit(*it)) return false;
    sum += it->get<double>();
  }
  if (sum < 0.98 - 1e-9 || sum > 1.02 + 1e-9) return false;
  const double mine = p->at(c->get<std::string>()).get<double>();
  for (const auto& o : options)
    if (p->at(o).get<double>() > mine + 1e-6 + 1e-12) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || !parsed->is_object()) return 0;
  const json::Value& o = *parsed;
  const auto elements = o.find("elements");
  if (elements == o.end() || !elements->is_array() || elements->size() > 300) return 0;
  const auto& list = elements->get_ref<const json::Value::array_t&>();
  const std::span<const json::Value> all(list.data(), list.size());
  const std::vector<std::string> values{"Ann", "2"};
  const uvo::Inputs in{.model = "uvo",
                       .goal = "Set Name to Ann",
                       .finish = "done",
                       .recent_actions = {},
                       .text_values = values,
                       .forbidden_labels = {}};
  const json::Value null;
  const uvo::Builder build = [&](std::span<const json::Value> slice) {
    return uvo::request(in, null, null, slice);
  };
  std::size_t budget = 4000;
  if (const auto b = o.find("budget"); b != o.end() && b->is_number_unsigned())
    budget = b->get<std::size_t>();

  const auto split = uvo::parts(all, budget, build);
  if (split) {
    if (split->empty()) std::abort();
    std::size_t next = 0;
    for (const auto& part : *split) {
      if (part.lo < next || part.hi < part.lo || part.hi > all.size()) std::abort();
      next = part.hi;
      const auto r = build(all.subspan(part.lo, part.hi - part.lo));
      if (!r) std::abort();
      std::set<std::string> ids;
      for (const auto& e : all.subspan(part.lo, part.hi - part.lo)) {
        if (e.is_object() && e.contains("id") && e["id"].is_string()) ids.insert(e["id"].get<std::string>());
      }
      for (const auto& [op, keys] : r->targets) {
        if (keys.empty()) std::abort();
        // A key is an id, or an id, a colon and a value number.
        for (const auto& key : keys)
          if (!ids.contains(key) && !ids.contains(key.substr(0, key.rfind(':')))) std::abort();
      }
    }
  }

  const auto answers = o.find("answers");
  if (answers == o.end()) return 0;
  const auto whole = uvo::request(in, o);
  if (!whole) return 0;
  const json::Value response{{"answers", *answers}};
  const auto pick = uvo::pick(response, whole->body, whole->targets);
  if (!pick) return 0;
  std::set<std::string> operations;
  for (const auto& [k, _] : whole->body["questions"]["operation"]["criteria"].items()) operations.insert(k);
  if (!fits((*answers)["operation"], operations)) std::abort();
  if (const auto t = whole->targets.find(pick->operation); t != whole->targets.end()) {
    const std::set<std::string> keys(t->second.begin(), t->second.end());
    if (!keys.contains(pick->target)) std::abort();
    std::string name = pick->operation;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!fits((*answers)[name + "_target"], keys)) std::abort();
  }
  const uvo::PartPick picks[] = {{0, *pick}};
  (void)uvo::accept(picks, o,
                    uvo::Rules{.min_confidence = 0.55, .text_values = values, .forbidden_labels = {}}, 0);
  return 0;
}
