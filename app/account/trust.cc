#include "app/account/trust.h"

#include "app/account/account.h"

namespace quillory::account::trust {

boost::asio::awaitable<Peer> check(std::array<std::uint8_t, 32>) {
  // No account session in this build: nobody is vouched for.
  co_return Peer{};
}

Peer read_answer(const quillory_base::json::Value& answer) {
  if (!answer.is_object()) return {};
  auto trusted = answer.find("trusted");
  if (trusted == answer.end() || !trusted->is_boolean() || !trusted->get<bool>()) return {};
  auto kind = answer.find("kind");
  if (kind == answer.end() || !kind->is_string() || kind->get<std::string>() != "member")
    return Peer{.kind = Kind::Account};
  Peer member{.kind = Kind::Member, .view_only = true, .full = false};
  if (auto v = answer.find("view_only"); v != answer.end() && v->is_boolean()) member.view_only = v->get<bool>();
  if (auto f = answer.find("full"); f != answer.end() && f->is_boolean()) member.full = f->get<bool>();
  return member;
}

std::string to_string(const Peer& peer) {
  switch (peer.kind) {
    case Kind::Stranger:
      return "stranger";
    case Kind::Account:
      return "account";
    case Kind::Member:
      return std::string("member(view_only=") + (peer.view_only ? "true" : "false") +
             ", full=" + (peer.full ? "true" : "false") + ")";
  }
  return "stranger";
}

}  // namespace quillory::account::trust
