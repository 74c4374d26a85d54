#include "app/viewer/connect/reach.h"

#include <mutex>
#include <utility>

#include "app/shared/account/account.h"
#include "app/viewer/connect/known_peers.h"

namespace quillory::connect {

Reach reach_of(state::AppState& st) {
  Reach out;
  {
    std::lock_guard lock(st.node_mu);
    out.node = st.node;
  }
  {
    std::lock_guard lock(st.discovery_mu);
    out.discovery = st.discovery;
  }
  {
    std::lock_guard lock(st.config_mu);
    out.relay = st.config.relay;
    out.mode = st.config.network_mode;
  }
  out.pin_writers = &st.known_peers_mu;
  out.account = &account::of(st);
  return out;
}

boost::asio::awaitable<ConnectResult> connect_with(Reach reach, std::filesystem::path known_peers, std::string target) {
  if (known_peers.empty()) known_peers = known_peers_file();
  co_return co_await connect_target(*reach.account, *reach.pin_writers, std::move(known_peers),
                                    std::move(reach.node), std::move(reach.relay), std::move(target),
                                    std::move(reach.discovery), reach.mode);
}

}  // namespace quillory::connect
