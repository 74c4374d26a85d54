#pragma once

// Checking minisign signatures (Ed25519 over libsodium): the form the
// app's updater and the board's self-update accept for a downloaded file.
//
//   auto key = minisign::read_public_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
//   auto sig = minisign::read_signature(signature_file_text);
//   if (!key || !sig || !minisign::verify(*key, *sig, file_bytes)) refuse();
//
// A signature file is four lines: "untrusted comment: …", the signature
// (base64 of the algorithm "Ed" or "ED", the 8-byte key id and 64 bytes),
// "trusted comment: <text>", and the global signature (base64 of 64 bytes)
// over the signature's 64 bytes followed by the trusted comment's text.
// "Ed" signs the file itself; "ED" signs its BLAKE2b-512 hash (prehashed).
// Both are accepted. Nothing about the untrusted comment is checked.
//
// Thread-safety: pure functions; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillory_core::crypto::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash is what was signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key of a public key line (base64 of "Ed", the key id and 32 bytes), or
// of a public key file whose first line is an untrusted comment. Fails with
// "not a minisign public key".
std::expected<PublicKey, std::string> read_public_key(std::string_view text);

// The four lines of a signature file (line feeds, a carriage return before
// one ignored, a last line feed optional). Fails with "not a minisign
// signature" for any other form or an unknown algorithm.
std::expected<Signature, std::string> read_signature(std::string_view text);

// Whether `signature` is `key`'s over `message` and its trusted comment is
// signed by the same key. Fails with "the signature is by another key" or
// "the signature is not correct".
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message);

}  // namespace quillory_core::crypto::minisign
