// The agent's file transfers against the account double: what reaches the
// server, what lands on disk, and what is refused before anything is sent.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/agent/tools/files.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/file_routes.h"
#include "testing/env.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace quillory::agent::files {
namespace {

using quillory_testing::eventually;
using quillory_testing::slurp;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::FileRoutes;
using quillory_testing::account::Reply;
using quillory_testing::account::streamed_bytes;
using quillory_testing::account::transfer_token;

constexpr const char* kSession = "session-tok";

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Room for the largest body a send may carry.
    auto started = AccountDouble::start({.max_request_body = kMaxFileBytes + 1});
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    routes = quillory_testing::account::install_file_routes(*server, {.session_token = kSession});
  }

  std::expected<json::Value, std::string> run(const std::string& tool, json::Value args,
                                              const std::string& base_suffix = "") {
    return runtime.block_on(files::run(server->url() + base_suffix, account::Secret(kSession), tool, std::move(args)));
  }
  fs::path at(const std::string& rel) const { return dir.path() / rel; }
  static void write(const fs::path& p, const std::string& body, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << body;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // The names in the folder, temporary files included.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool is_part(const std::string& name) { return name.ends_with(kPartSuffix); }
  // The received file equals streamed_bytes(0, size), compared piece by piece.
  static bool holds_stream(const fs::path& p, std::uint64_t size) {
    std::ifstream in(p, std::ios::binary);
    std::string piece(1 << 20, '\0');
    std::uint64_t offset = 0;
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n == 0) break;
      if (piece.compare(0, n, streamed_bytes(offset, n)) != 0) return false;
      offset += n;
    }
    return offset == size;
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  quillory_testing::TempDir dir;
  quillory_testing::ScopedEnv home{"HOME", dir.path().string()};
  std::unique_ptr<AccountDouble> server;
  std::shared_ptr<FileRoutes> routes;
  const std::string token = transfer_token(7);
};

// Token and path refusals come before anything is read or sent; an existing
// file without `overwrite` too.
TEST_F(Transfers, RefusalsBeforeTheRequestSendNothing) {
  write(at("there.txt"), "old");
  const std::string good = token;
  struct Case {
    const char* tool;
    json::Value args;
    std::string error;
  } cases[] = {
      {"upload_file", {{"transfer", good.substr(0, 46)}, {"path", "/no/such/x"}}, std::string(kBadTokenText)},
      {"upload_file", {{"transfer", good + "A"}, {"path", "x"}}, std::string(kBadTokenText)},
      {"download_file", {{"transfer", "abc_" + good.substr(4)}, {"path", "x"}}, std::string(kBadTokenText)},
      {"download_file", {{"transfer", good.substr(0, 30) + "." + good.substr(31)}, {"path", "x"}},
       std::string(kBadTokenText)},
      {"upload_file", {{"path", "x"}}, "missing string argument `transfer`"},
      {"upload_file", {{"transfer", good}}, "missing string argument `path`"},
      {"upload_file", {{"transfer", good}, {"path", "~"}},
       dir.path().string() + " is a folder. Give the full path of the file, with its name."},
      {"download_file", {{"transfer", good}, {"path", "~"}},
       dir.path().string() +
           " is a folder. Make an archive of it with run_command (for example `tar czf` or `Compress-Archive`), then "
           "get the archive."},
      {"upload_file", {{"transfer", good}, {"path", "~user/x"}},
       "~user/x: only ~ (the home directory of this user) is supported. Give an absolute path."},
      {"upload_file", {{"transfer", good}, {"path", "there.txt"}},
       at("there.txt").string() + " exists. Set `overwrite` to true to replace it."},
      {"upload_file", {{"transfer", good}, {"path", "sub/"}},
       at("sub/").string() + " is a folder. Give the full path of the file, with its name."},
      {"download_file", {{"transfer", good}, {"path", "/dev/null"}}, "/dev/null is not a regular file."},
      {"download_file", {{"transfer", good}, {"path", "gone.txt"}},
       "Cannot read " + at("gone.txt").string() + ": No such file or directory"},
      {"delete_file", {{"transfer", good}, {"path", "x"}}, "unknown command delete_file"},
  };
  for (auto& c : cases) {
    auto got = run(c.tool, c.args);
    ASSERT_FALSE(got) << c.args.dump();
    EXPECT_EQ(got.error(), c.error) << c.args.dump();
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(slurp(at("there.txt")), "old");
}

TEST_F(Transfers, AReceiveWritesTheWholeBodyThenMovesItIntoPlace) {
  constexpr std::uint64_t kSize = 5 * 1024 * 1024 + 3;
  routes->offer(token, Reply::stream(kSize));
  auto got = run("upload_file", {{"transfer", token}, {"path", "in/new.bin"}, {"create_dirs", true}, {"size", kSize}},
                 "//");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (json::Value{{"path", at("in/new.bin").string()}, {"replaced", false}, {"size", kSize}}));
  EXPECT_TRUE(holds_stream(at("in/new.bin"), kSize));
  auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/files/" + token);
  EXPECT_EQ(seen[0].bearer(), kSession);

  // Over an existing file: replaced, with the old file's permission bits.
  write(at("keep.bin"), "old", 0640);
  routes->offer(token, Reply::stream(1000).chunked_body());
  auto over = run("upload_file", {{"transfer", token}, {"path", at("keep.bin").string()}, {"overwrite", true}});
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ((*over)["replaced"], true);
  EXPECT_TRUE(holds_stream(at("keep.bin"), 1000));
  struct stat st {};
  ASSERT_EQ(::stat(at("keep.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(), (std::vector<std::string>{"in", "keep.bin"}));
}

// 100 MiB exactly is taken; one byte more is refused with nothing left behind.
TEST_F(Transfers, TheReceiveLimitIsExactlyOneHundredMiB) {
  routes->offer(token, Reply::stream(kMaxFileBytes));
  auto whole = run("upload_file", {{"transfer", token}, {"path", "limit.bin"}});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)["size"], kMaxFileBytes);
  EXPECT_EQ(fs::file_size(at("limit.bin")), kMaxFileBytes);

  for (auto reply : {Reply::stream(kMaxFileBytes + 1), Reply::stream(kMaxFileBytes + 1).chunked_body()}) {
    routes->offer(token, reply);
    auto over = run("upload_file", {{"transfer", token}, {"path", "over.bin"}});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), kTooLargeText);
    EXPECT_EQ(names(), std::vector<std::string>{"limit.bin"});
  }
}

// What the server answers instead of the file, and a body that does not
// arrive whole: the old file stays, no temporary file is left.
TEST_F(Transfers, AReceiveThatFailsLeavesTheOldFile) {
  write(at("old.txt"), "old");
  struct Case {
    Reply reply;
    json::Value extra;
    std::string error;
  } cases[] = {
      {Reply::error(404, "The transfer has expired."), json::Value::object(), "The transfer has expired."},
      {Reply::html("<h1>oops</h1>", 500), json::Value::object(), "The account server answered 500 to the transfer."},
      {Reply::stream(1000), {{"size", 999}}, std::string(kIncompleteText)},
      {Reply::stream(1000), {{"size", 1001}}, std::string(kIncompleteText)},
      {Reply::stream(1024 * 1024).cut_after(200'000), json::Value::object(),
       "The transfer from the account server failed: answer cut short"},
  };
  for (auto& c : cases) {
    routes->offer(token, c.reply);
    json::Value args{{"transfer", token}, {"path", "old.txt"}, {"overwrite", true}};
    args.update(c.extra);
    auto got = run("upload_file", args);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(slurp(at("old.txt")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"old.txt"});
  }
  // A size that is not a non-negative integer counts as none.
  routes->offer(token, Reply::stream(10));
  for (json::Value size : {json::Value(-1), json::Value(9.0), json::Value("10")}) {
    auto got = run("upload_file", {{"transfer", token}, {"path", "old.txt"}, {"overwrite", true}, {"size", size}});
    ASSERT_TRUE(got) << got.error();
  }
}

// Dropping the task inside the body removes the temporary file; the target
// never appears.
TEST_F(Transfers, ADroppedReceiveRemovesItsTemporaryFile) {
  routes->offer(token, Reply::stream(1024 * 1024).stalls_after(300'000));
  auto task = rt::spawn(runtime,
                        files::run(server->url(), account::Secret(kSession), "upload_file",
                                   json::Value{{"transfer", token}, {"path", "slow.bin"}}),
                        "transfer");
  fs::path part;
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : names()) {
      std::error_code ec;
      if (is_part(n) && fs::file_size(at(n), ec) == 300'000) part = at(n);
    }
    return !part.empty();
  }));
  task = {};
  EXPECT_TRUE(eventually([&] { return !fs::exists(part); }));
  EXPECT_TRUE(names().empty());
}

// The file goes out chunked in 64 KiB pieces, never announced; the result
// takes the server's size when it gives one.
TEST_F(Transfers, ASendStreamsTheFileInPieces) {
  const std::uint64_t size = 3 * kSendPiece + 5;
  write(at("out.bin"), streamed_bytes(0, size));
  auto got = run("download_file", {{"transfer", token}, {"path", "out.bin"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (json::Value{{"name", "out.bin"}, {"path", at("out.bin").string()}, {"size", size}}));
  auto put = routes->put(token);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->bearer(), kSession);
  EXPECT_EQ(put->headers.count("content-length"), 0u);
  EXPECT_EQ(put->chunks, (std::vector<std::size_t>{kSendPiece, kSendPiece, kSendPiece, 5}));
  EXPECT_TRUE(put->body == streamed_bytes(0, size));

  routes->answer_put(token, Reply::json({{"size", 12345}}, 201));
  auto theirs = run("download_file", {{"transfer", token}, {"path", "out.bin"}});
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_EQ((*theirs)["size"], 12345);
  routes->answer_put(token, Reply::json({{"size", "big"}}, 201));
  auto ours = run("download_file", {{"transfer", token}, {"path", "out.bin"}});
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ((*ours)["size"], size);
}

TEST_F(Transfers, ASendIsRefusedUnlessTheServerAnswers201) {
  write(at("out.bin"), "data");
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::json({{"size", 4}}, 200), "The account server answered 200 to the transfer."},
      {Reply::error(404, "No such transfer."), "No such transfer."},
      {Reply::html("<h1>oops</h1>", 500), "The account server answered 500 to the transfer."},
  };
  for (auto& c : cases) {
    routes->answer_put(token, c.reply);
    auto got = run("download_file", {{"transfer", token}, {"path", "out.bin"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

// max_bytes: 0 allows only an empty file (sent as an empty body); above
// 100 MiB, or not a non-negative integer, it is 100 MiB.
TEST_F(Transfers, TheSendLimit) {
  write(at("empty"), "");
  write(at("one"), "x");
  {
    std::ofstream(at("huge"), std::ios::binary);
    fs::resize_file(at("huge"), kMaxFileBytes + 1);  // sparse
  }
  const std::string over_100 = at("huge").string() + " has 104857601 bytes; the limit is 100 MB. Compress it or "
                                                     "split it with run_command first.";
  struct Case {
    const char* file;
    json::Value max_bytes;
    std::string error;  // empty: sent
  } cases[] = {
      {"empty", 0, ""},
      {"one", 0, at("one").string() + " has 1 bytes; the limit is 0 MB. Compress it or split it with run_command first."},
      {"one", 2'097'151, ""},
      {"huge", 200'000'000, over_100},
      {"huge", -1, over_100},
      {"huge", "200000000", over_100},
      {"huge", json::Value(), over_100},
  };
  for (auto& c : cases) {
    json::Value args{{"transfer", token}, {"path", c.file}};
    if (!c.max_bytes.is_null()) args["max_bytes"] = c.max_bytes;
    const auto before = server->requests().size();
    auto got = run("download_file", args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << args.dump() << ": " << got.error();
      EXPECT_EQ(routes->put(token)->body, slurp(at(c.file)));
      EXPECT_EQ(server->requests().size(), before + 1);
    } else {
      ASSERT_FALSE(got) << args.dump();
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(server->requests().size(), before);
    }
  }
  EXPECT_EQ(send_limit(json::Value{{"max_bytes", 200'000'000}}), kMaxFileBytes);
  EXPECT_EQ(send_limit(json::Value{{"max_bytes", 5}}), 5u);
}

// The token travels only over https beyond loopback: a plain address
// elsewhere is refused before anything is sent.
TEST_F(Transfers, PlainHttpBeyondLoopbackIsRefused) {
  write(at("out.bin"), "data");
  auto up = runtime.block_on(files::run("http://192.0.2.1:9", account::Secret(kSession), "upload_file",
                                        json::Value{{"transfer", token}, {"path", "in.bin"}}));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "The transfer from the account server failed: the account server must use https");
  auto down = runtime.block_on(files::run("http://192.0.2.1:9", account::Secret(kSession), "download_file",
                                          json::Value{{"transfer", token}, {"path", "out.bin"}}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "The transfer to the account server failed: the account server must use https");
}

}  // namespace
}  // namespace quillory::agent::files
