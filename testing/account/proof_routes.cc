#include "testing/account/proof_routes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/short_names.h"
#include "base/text/text.h"
#include "core/crypto/labels.h"
#include "testing/locked.h"

namespace quillory_testing::account {

namespace {

constexpr std::size_t kChallengeBytes = 16;
constexpr std::size_t kMacBytes = 32;
constexpr std::size_t kMacText = 43;  // unpadded base64url of 32 bytes

// The 32 bytes of an unpadded base64url text of exactly 43 characters.
std::optional<std::array<std::uint8_t, kMacBytes>> mac_bytes(std::string_view encoded) {
  if (encoded.size() != kMacText) return std::nullopt;
  std::string standard(encoded);
  for (char& c : standard) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  standard += '=';
  unsigned char out[33] = {};
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(standard.data()), static_cast<int>(standard.size())) !=
      33)
    return std::nullopt;
  std::array<std::uint8_t, kMacBytes> mac{};
  std::copy(out, out + kMacBytes, mac.begin());
  return mac;
}

}  // namespace

struct ProofRoutes::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

ProofRoutes::ProofRoutes() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::size_t len = public_key_.size();
  if (key_->pkey == nullptr || EVP_PKEY_get_raw_public_key(key_->pkey, public_key_.data(), &len) != 1 ||
      len != public_key_.size()) {
    std::fputs("proof routes: OpenSSL cannot make an X25519 key\n", stderr);
    std::abort();
  }
}

ProofRoutes::~ProofRoutes() = default;

std::string ProofRoutes::server_key() const { return text::hex_encode(public_key_); }

void ProofRoutes::advertise(std::optional<std::string> server_key) {
  set_locked(mu_, advertised_, std::move(server_key));
}

void ProofRoutes::set_failure(std::optional<Reply> reply) { set_locked(mu_, failure_, std::move(reply)); }

std::size_t ProofRoutes::issued() const { return copy_locked(mu_, issued_); }

Reply ProofRoutes::challenge(const Request&) {
  std::array<std::uint8_t, kChallengeBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return Reply::error(500, "no randomness");
  const std::string challenge = text::hex_encode(random);
  std::lock_guard lock(mu_);
  if (failure_) return *failure_;
  open_challenges_.insert(challenge);
  ++issued_;
  json::Value answer{{"challenge", challenge}};
  const std::string key = advertised_.value_or(text::hex_encode(public_key_));
  if (!key.empty()) answer["server_key"] = key;
  return Reply::json(answer);
}

bool ProofRoutes::check(const json::Value& proof, std::string_view purpose, std::string_view device_key_hex) {
  std::array<std::uint8_t, 32> key{};
  return text::hex_decode_into(device_key_hex, key) && check(proof, purpose, key);
}

bool ProofRoutes::check(const json::Value& proof, std::string_view purpose,
                        std::span<const std::uint8_t, 32> device_key) {
  if (!proof.is_object() || proof.size() != 2 || !proof.contains("challenge") || !proof.contains("mac") ||
      !proof["challenge"].is_string() || !proof["mac"].is_string())
    return false;
  const std::string challenge = proof["challenge"].get<std::string>();
  const auto mac = mac_bytes(proof["mac"].get<std::string>());
  if (!mac) return false;
  {
    std::lock_guard lock(mu_);
    if (open_challenges_.erase(challenge) == 0) return false;
  }

  // The shared secret, as the server works it out.
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, device_key.data(), device_key.size());
  if (peer == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_->pkey, nullptr);
  std::array<std::uint8_t, 32> shared{};
  std::size_t shared_len = shared.size();
  // OpenSSL refuses an all-zero result (a low-order device key) itself.
  const bool derived = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                       EVP_PKEY_derive(ctx, shared.data(), &shared_len) == 1 && shared_len == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  if (!derived) return false;

  namespace labels = quillory_core::crypto::labels;
  std::vector<std::uint8_t> message;
  auto append = [&](std::string_view s) { message.insert(message.end(), s.begin(), s.end()); };
  append(labels::kKeyProof);
  message.push_back(0);
  append(purpose);
  message.push_back(0);
  append(challenge);
  message.push_back(0);
  message.insert(message.end(), device_key.begin(), device_key.end());
  std::array<std::uint8_t, kMacBytes> expected{};
  unsigned int expected_len = 0;
  if (HMAC(EVP_sha256(), shared.data(), static_cast<int>(shared.size()), message.data(), message.size(),
           expected.data(), &expected_len) == nullptr ||
      expected_len != expected.size())
    return false;
  OPENSSL_cleanse(shared.data(), shared.size());
  return CRYPTO_memcmp(expected.data(), mac->data(), expected.size()) == 0;
}

std::shared_ptr<ProofRoutes> install_proof_routes(AccountDouble& server) {
  auto routes = std::make_shared<ProofRoutes>();
  server.route("GET", "/v1/proof/challenge", [routes](const Request& r) { return routes->challenge(r); });
  return routes;
}

}  // namespace quillory_testing::account
