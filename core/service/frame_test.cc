#include "core/service/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/service/client.h"
#include "core/service/dec.h"
#include "core/service/media.h"
#include "core/service/password.h"
#include "base/short_names.h"

namespace service = quillory_core::service;
namespace media = quillory_core::service::media;
namespace wire = quillory_core::service::wire;
namespace msg = quillory_core::service::msg;
namespace data = quillory_core::service::wire::data;
using namespace quillory_base::short_names;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

service::Message data_message(wire::DataMsg d) { return msg::Data{std::move(d)}; }

// Header plus `tail` for every kind byte, at 8 and at 9 bytes and beyond.
struct FrameCase {
  Bytes frame;
  std::optional<service::Message> expected;
};

TEST(FrameDecode, BinaryKindsNeedNineBytes) {
  const std::vector<FrameCase> cases = {
      {{12, 0, 0, 0, 0, 0, 0, 0, 0}, data_message(data::TermData{0, 0, {}})},
      {{6, 0, 0, 0, 7, 0, 0, 1, 0}, data_message(data::FileChunk{7, 256, {}})},
      {{13, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 5, 0xff}, data_message(data::FwdData{0xdeadbeef, 5, {0xff}})},
      {{12, 0, 0, 0, 1, 0, 0, 0, 2, '{', '}'}, data_message(data::TermData{1, 2, {'{', '}'}})},
      // A file chunk even when the rest looks like JSON.
      {{6, '"', 'O', 'k', '"', ' ', ' ', ' ', ' ', ' '}, data_message(data::FileChunk{0x224f6b22, 0x20202020, {' '}})},
      // Eight bytes or fewer are always read as JSON.
      {{6, 0, 0, 0, 1, 0, 0, 0}, std::nullopt},
      {{12, 0, 0, 0, 1, 0, 0, 0}, std::nullopt},
      {{13, 0, 0, 0, 1, 0, 0, 0}, std::nullopt},
      {{6}, std::nullopt},
      {{}, std::nullopt},
      // Kinds other than 6, 12 and 13 are JSON, whatever their length.
      {{1, 0, 0, 0, 1, 0, 0, 0, 2}, std::nullopt},
      {{7, 0, 0, 0, 1, 0, 0, 0, 2}, std::nullopt},
      {text_bytes(R"("Ok")"), service::Message{msg::Ok{}}},
      {text_bytes(R"("Bye")"), service::Message{msg::Bye{}}},
      {text_bytes("\"Ping\" \r\n\t"), service::Message{msg::Ping{}}},
      {text_bytes(R"("Ping" "Ping")"), std::nullopt},
      {text_bytes(R"("Ping"x)"), std::nullopt},
      {text_bytes(R"({"Ping":null})"), service::Message{msg::Ping{}}},
      {text_bytes(R"("StartStream")"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::dec(c.frame), c.expected) << "frame of " << c.frame.size() << " bytes, kind "
                                                 << (c.frame.empty() ? -1 : c.frame[0]);
  }
}

TEST(FrameBuild, HeadersAreBigEndianAndExact) {
  const Bytes payload = {0x61, 0x62};
  EXPECT_EQ(media::file_chunk_frame(1, 2, payload), (Bytes{6, 0, 0, 0, 1, 0, 0, 0, 2, 0x61, 0x62}));
  EXPECT_EQ(media::term_frame(0x01020304, 0x05060708, {}), (Bytes{12, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(media::fwd_frame(0xffffffff, 0, payload), (Bytes{13, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0x61, 0x62}));
  EXPECT_EQ(media::term_frame(1, 1, payload).capacity(), 11u);

  const Bytes rtp(1200, 0x5a);
  const Bytes video = media::frame_for_send(media::kVideoKind, rtp);
  ASSERT_EQ(video.size(), 1201u);
  EXPECT_EQ(video[0], 1);
  EXPECT_TRUE(std::equal(rtp.begin(), rtp.end(), video.begin() + 1));
  EXPECT_GE(video.capacity(), 1201u + media::kSealSpare);
}

TEST(IntoFrame, BulkDataGoesBinaryEverythingElseJson) {
  struct Case {
    service::Message m;
    Bytes frame;
  };
  const std::vector<Case> cases = {
      {data_message(data::FileBin{1, 2, {0x61, 0x62}}), {6, 0, 0, 0, 1, 0, 0, 0, 2, 0x61, 0x62}},
      {data_message(data::TermData{3, 4, {}}), {12, 0, 0, 0, 3, 0, 0, 0, 4}},
      {data_message(data::FwdData{5, 6, {9}}), {13, 0, 0, 0, 5, 0, 0, 0, 6, 9}},
      {msg::Ping{}, text_bytes(R"("Ping")")},
      {msg::PakeSkip{}, text_bytes(R"("PakeSkip")")},
      {msg::Auth{""}, text_bytes(R"({"Auth":""})")},
      {msg::Windows{}, text_bytes(R"({"Windows":[]})")},
      {msg::PakeConfirm{}, text_bytes(R"({"PakeConfirm":{"tag":[]}})")},
      {data_message(data::MediaNack{{0}}), text_bytes(R"({"Data":{"MediaNack":[0]}})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::into_frame(c.m), c.frame);
    service::Message copy = c.m;
    EXPECT_EQ(service::into_frame(std::move(copy)), c.frame);
  }
  EXPECT_GE(service::into_frame(msg::Ping{}).capacity(), service::kMessageBufferCapacity);
}

TEST(IntoFrame, DecodesBackToTheSameMessage) {
  // A FileBin comes back as the FileChunk the receiver sees.
  auto file = service::dec(service::into_frame(data_message(data::FileBin{1, 2, {0x61, 0x62}})));
  EXPECT_EQ(file, data_message(data::FileChunk{1, 2, {0x61, 0x62}}));
  const std::vector<service::Message> same = {
      data_message(data::TermData{0, 0, {}}),
      data_message(data::FwdData{0xffffffff, 0xfffffffe, Bytes(3000, 7)}),
      msg::Bye{},
      msg::NeedSecret{{quillory_core::v6::SecretKind::Otp}},
      data_message(data::Chat{"hi"}),
  };
  for (const auto& m : same) EXPECT_EQ(service::dec(service::into_frame(m)), m);
}

// The session end a send hands its frame to, as the node will offer it.
struct RecordingSink {
  std::vector<Bytes>* sent;
  bool fail = false;
  asio::awaitable<std::expected<void, std::string>> operator()(Bytes frame) {
    if (fail) co_return std::unexpected(std::string("connection lost"));
    sent->push_back(std::move(frame));
    co_return std::expected<void, std::string>{};
  }
};

template <class A>
auto run(A awaitable) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(awaitable), asio::use_future);
  ioc.run();
  return fut.get();
}

TEST(Send, HandsTheFrameToTheSessionAndReturnsItsResult) {
  std::vector<Bytes> sent;
  RecordingSink session{&sent};
  EXPECT_TRUE(run(service::send(msg::Pong{}, session)));
  EXPECT_TRUE(run(service::send_via(data_message(data::TermData{1, 2, {3}}), RecordingSink{&sent})));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], text_bytes(R"("Pong")"));
  EXPECT_EQ(sent[1], (Bytes{12, 0, 0, 0, 1, 0, 0, 0, 2, 3}));

  RecordingSink broken{&sent, true};
  auto r = run(service::send(msg::Ping{}, broken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connection lost");
  EXPECT_EQ(sent.size(), 2u);
}

// The shapes of the session types: a session with send_owned, and a sender
// served by a free function beside it.
namespace node_like {
struct Session {
  std::vector<Bytes>* sent;
  asio::awaitable<std::expected<void, int>> send_owned(Bytes frame) {
    sent->push_back(std::move(frame));
    co_return std::expected<void, int>{};
  }
};
struct Sender {
  std::vector<Bytes>* sent;
};
asio::awaitable<std::expected<void, int>> send_owned_payload(Sender tx, Bytes frame) {
  tx.sent->push_back(std::move(frame));
  co_return std::unexpected(7);
}
}  // namespace node_like

TEST(Send, SpeaksTheShapesOfTheSessionTypes) {
  std::vector<Bytes> sent;
  node_like::Session session{&sent};
  EXPECT_TRUE(run(service::send(msg::Ok{}, session)));
  auto r = run(service::send_via(msg::Bye{}, node_like::Sender{&sent}));
  EXPECT_EQ(r, std::unexpected(7));
  EXPECT_EQ(sent, (std::vector<Bytes>{text_bytes(R"("Ok")"), text_bytes(R"("Bye")")}));
}

TEST(GenPassword, FormatAndAlphabet) {
  std::set<char> used;
  std::set<std::string> distinct;
  for (int i = 0; i < 2000; ++i) {
    const std::string pw = service::gen_password();
    ASSERT_EQ(pw.size(), 9u);
    ASSERT_EQ(pw[4], '-');
    for (std::size_t j = 0; j < pw.size(); ++j) {
      if (j == 4) continue;
      ASSERT_NE(service::kPasswordAlphabet.find(pw[j]), std::string_view::npos) << pw;
      used.insert(pw[j]);
    }
    distinct.insert(pw);
  }
  EXPECT_EQ(service::kPasswordAlphabet.size(), 31u);
  for (char banned : std::string_view("ilo01-")) EXPECT_FALSE(used.contains(banned)) << banned;
  // 16,000 draws: every character shows up, and passwords do not repeat.
  EXPECT_EQ(used.size(), 31u);
  EXPECT_GT(distinct.size(), 1990u);
}

}  // namespace
