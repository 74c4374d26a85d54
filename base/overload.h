#pragma once

// A visitor built from lambdas, for std::visit over a variant:
//
//   std::visit(quillory_base::Overload{
//                  [](const A& a) { ... },
//                  [](const B& b) { ... },
//              },
//              v);

namespace quillory_base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Aggregate deduction from the lambdas; clang 16 does not deduce it without the guide.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace quillory_base
