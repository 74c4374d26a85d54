#pragma once

// The start options of the tests that run start_remote_play against a
// scripted host: the play's files in the test's folder, no environment, and
// a password prompt that is answered at once without a password.
//
//   // the limits of the password step and of the capability query:
//   auto o = play::test::start_options(dir.path(), 2s, 300ms);
//   o.prompter.open = …;   // a test of the prompt sets its own
//
// Thread: the test's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/viewer/play/start.h"
#include "base/rt/rt.h"

namespace quillory::play::test {

inline StartOptions start_options(const std::filesystem::path& dir, std::chrono::milliseconds auth_limit,
                                  std::chrono::milliseconds caps_limit) {
  StartOptions o;
  o.auth_limit = auth_limit;
  o.caps_limit = caps_limit;
  o.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  o.known_peers = dir / "known_peers.json";
  o.passwords = dir / "peer_passwords.json";
  o.adapt_memory = dir / "adapt-memory.json";
  o.save_dir = dir;
  o.prompter.open = [](std::string_view) {
    auto [tx, rx] = quillory_base::rt::Oneshot<auth::PasswordReply>::make();
    (void)tx.send(std::nullopt);
    return std::pair{std::uint64_t{1}, std::move(rx)};
  };
  o.prompter.cancel = [](std::uint64_t) {};
  return o;
}

}  // namespace quillory::play::test
