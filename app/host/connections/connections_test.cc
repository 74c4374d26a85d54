#include "app/host/connections/connections.h"

#include <gtest/gtest.h>

#include "app/host/hosting/host_session.h"
#include "app/host/hosting/policy.h"
#include "base/json/json.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using state::ConnInfo;
using state::ConnMode;

void add(state::AppState& st, std::uint64_t sid, std::string peer, bool view_only = false, bool no_files = false,
         ConnMode mode = ConnMode::Remote) {
  auto info = ConnInfo::admitted(std::move(peer), view_only, no_files);
  info.mode = mode;
  std::lock_guard lock(st.connections_mu);
  st.connections.insert_or_assign(sid, std::move(info));
}

TEST(SessionPolicy, ChecksReadTheLiveEntry) {
  struct Case {
    bool exists, view_only, no_files;
    ConnMode mode;
    bool control, files;
    std::string clipboard;  // "" = allowed
  };
  const Case cases[] = {
      {false, false, false, ConnMode::Remote, false, false, "the session ended"},
      {true, true, false, ConnMode::Game, false, false, "view-only session"},
      {true, false, false, ConnMode::Game, true, true, "game mode has no clipboard"},
      {true, false, true, ConnMode::Remote, true, false, ""},  // a member without full access
      {true, false, false, ConnMode::Remote, true, true, ""},
  };
  for (const auto& c : cases) {
    state::AppState st;
    if (c.exists) add(st, 7, "peer", c.view_only, c.no_files, c.mode);
    EXPECT_EQ(host::can_control(st, 7), c.control);
    EXPECT_EQ(host::can_files(st, 7), c.files);
    auto clip = host::clipboard_policy(st, 7);
    EXPECT_EQ(clip ? std::string() : clip.error(), c.clipboard);
  }
}

TEST(SessionPolicy, MediaFeaturesStartWithTheFixedSix) {
  const auto f = host::media_features();
  ASSERT_GE(f.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(f.begin(), f.begin() + 6),
            (std::vector<std::string>{"mos", "nack", "fec", "fec_rs", "webrtc", "clip"}));
}

TEST(HostSession, RemoveActiveAnswersByWhatRemains) {
  std::map<std::uint64_t, std::string> table{{1, "a"}, {2, "a"}, {3, "b"}};
  auto peer_a = [](const std::string& p) { return p == "a"; };
  EXPECT_EQ(host::host_session::remove_active(table, 9, peer_a), 2);
  EXPECT_EQ(host::host_session::remove_active(table, 1, peer_a), 0);
  EXPECT_EQ(host::host_session::remove_active(table, 2, peer_a), 1);
  EXPECT_EQ(table.size(), 1u);
}

TEST(HostSession, ExitNoticeGivesItsEventOnce) {
  host::host_session::ExitNotice<int> notice;
  EXPECT_FALSE(notice.detached());
  notice.detach(5);
  EXPECT_TRUE(notice.detached());
  EXPECT_EQ(notice.take(), 5);
  EXPECT_EQ(notice.take(), std::nullopt);
}

TEST(ConnectionsList, RowsCarryProfilesAndNulls) {
  state::AppState st;
  EXPECT_EQ(quillory_base::json::write(connections::list_connections(st)), "[]");
  add(st, 1, "123 456 789");
  add(st, 2, "123 456 789", true);
  add(st, 3, "10.0.0.2:5000");
  {
    std::lock_guard lock(st.peer_profiles_mu);
    st.peer_profiles["123 456 789"] = {.name = "Ann", .avatar = "data:image/png;base64,AA=="};
  }
  {
    std::lock_guard lock(st.peer_ids_mu);
    st.peer_ids["123 456 789"] = "123456789";
  }
  {
    std::lock_guard lock(st.connections_mu);
    for (auto& [sid, c] : st.connections) c.since_ms = 1000 * sid;
  }
  const auto rows = connections::list_connections(st);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "Ann");
  EXPECT_EQ(rows[1].avatar, rows[0].avatar);  // one profile per peer label
  EXPECT_EQ(quillory_base::json::write(rows[2]),
            R"({"sid":3,"peer":"10.0.0.2:5000","since_ms":3000,"mode":"remote","view_only":false,)"
            R"("name":null,"avatar":null,"client_id":null})");
}

TEST(ConnectionsList, SetViewOnlyRaisesTheRevisionOnChangesAndAlwaysSends) {
  state::AppState st;
  add(st, 4, "peer");
  namespace wire = quillory_core::service::wire;
  auto [tx, rx] = quillory_base::rt::Channel<wire::DataMsg>::bounded(8);
  {
    std::lock_guard lock(st.session_senders_mu);
    st.session_senders[4] = {.peer = "peer", .tx = tx};
  }
  auth::preauth::Table preauth;
  std::vector<std::uint64_t> revisions;
  for (bool on : {true, true, false}) {
    ASSERT_TRUE(connections::set_view_only(st, preauth, 4, on));
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent);
    const auto& policy = std::get<wire::data::SessionPolicy>(*sent);
    EXPECT_EQ(policy.view_only, on);
    revisions.push_back(policy.revision);
    EXPECT_EQ(host::can_control(st, 4), !on);
  }
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{2, 2, 3}));
  EXPECT_EQ(connections::set_view_only(st, preauth, 99, true), std::unexpected(std::string("the session is not connected")));
  EXPECT_EQ(connections::play_view_only(st, 1), std::unexpected(std::string("the session is not connected")));
}

TEST(ConnectionsList, ChatAttentionAtMostOncePerTenSeconds) {
  quillory_base::rt::ManualClock clock;
  connections::ChatAttention attention(clock);
  EXPECT_TRUE(attention.notify(nullptr));
  clock.advance(3s);
  EXPECT_FALSE(attention.notify(nullptr));
  clock.advance(7s);
  EXPECT_TRUE(attention.notify(nullptr));
}

}  // namespace
}  // namespace quillory
