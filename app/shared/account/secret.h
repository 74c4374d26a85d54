#pragma once

// The credentials of the account as values that do not leak: the session
// token, the relay and guest keys, the vault key, the second-step token of a
// sign-in, passwords. A Secret formats and streams as "<redacted>" (spdlog,
// fmt, iostreams, test failure messages), its storage is wiped when it is
// dropped or replaced, and its text is reached only by name (reveal()), at
// the places that send or store it. In JSON it is its plain text, so
// account.json and the UI's error value keep their form.
//
//   account::Secret token("tok-1");
//   logger()->info("account: signed in (token: {})", token);   // "… (token: <redacted>)"
//   request.headers.push_back({"Authorization", "Bearer " + token.reveal(), /*sensitive=*/true});
//
// Thread-safety: a plain value.

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json/json.h"

namespace quillory::account {

// What a Secret prints.
inline constexpr std::string_view kRedacted = "<redacted>";

// Zeroes every byte `text` owns (also those past its length) and empties it:
// for a secret's text in a string the code does not hold as a Secret (a
// member of a JSON value on its way out). Never allocates.
void wipe(std::string& text) noexcept;

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret& other) : text_(other.text_) {}
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  // The text itself, for the request or the file that carries it.
  const std::string& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }

  friend bool operator==(const Secret& a, const Secret& b) { return a.text_ == b.text_; }
  friend bool operator==(const Secret& a, std::string_view b) { return a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kRedacted; }

  friend constexpr auto json_shape(quillory_base::json::Tag<Secret>) { return quillory_base::json::value(&Secret::text_); }

 private:
  void wipe() noexcept { account::wipe(text_); }

  std::string text_;
};

}  // namespace quillory::account

template <>
struct fmt::formatter<quillory::account::Secret> : fmt::formatter<std::string_view> {
  auto format(const quillory::account::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillory::account::kRedacted, ctx);
  }
};
