#pragma once

// The start of the page scripts of the whole-app account tests: `until(f, n)`
// calls `f` every 25 ms until it gives something true, `n` times at most (800
// unless told: 20 seconds), and resolves to what `f` gave last; `q(s)` is the
// page's first element that matches the selector `s`.
//
//   auto shown = a->script("main", std::string(quillory_testing::account::kPageUntil) + R"(
//     await until(() => q('[data-nav="tunnels"]'));
//   )");

namespace quillory_testing::account {

inline constexpr const char* kPageUntil = R"(
  const until = async (f, n = 800) => { for (let i = 0; i < n && !f(); i++) await new Promise((r) => setTimeout(r, 25)); return f(); };
  const q = (s) => document.querySelector(s);
)";

}  // namespace quillory_testing::account
