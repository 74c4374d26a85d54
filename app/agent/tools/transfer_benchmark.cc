// A 100 MiB receive of upload_file (GET from the account double, every piece
// written to the temporary file, fsync and rename) against a plain loopback
// GET of the same body from the same double, read in 64 KiB pieces into
// nothing. Prints "ratio agent_file_receive <value>"; higher is better.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/agent/tools/files.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/account/account_double.h"
#include "testing/account/file_routes.h"
#include "testing/bench/ratio.h"
#include "testing/temp_dir.h"

namespace {

using namespace quillory_base::short_names;
namespace files = quillory::agent::files;
namespace account = quillory_testing::account;
using asio::ip::tcp;

constexpr const char* kSession = "bench-token";

struct Server {
  std::unique_ptr<account::AccountDouble> server;
  std::shared_ptr<account::FileRoutes> routes;
  std::string token = account::transfer_token(1);
};

Server& server() {
  static Server s = [] {
    Server out;
    auto started = account::AccountDouble::start();
    if (!started) std::abort();
    out.server = std::move(*started);
    out.routes = account::install_file_routes(*out.server, {.session_token = kSession});
    out.routes->offer(out.token, account::Reply::stream(files::kMaxFileBytes));
    return out;
  }();
  return s;
}

void BM_PlainGet(benchmark::State& state) {
  auto& s = server();
  const std::string request = "GET " + std::string(files::kFilesPath) + s.token +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kSession +
                              "\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.server->port()), ec);
    if (ec) return state.SkipWithError(ec.message().c_str());
    asio::write(socket, asio::buffer(request), ec);
    std::vector<char> buf(files::kSendPiece);
    std::size_t total = 0;
    while (!ec) total += socket.read_some(asio::buffer(buf), ec);
    if (total < files::kMaxFileBytes) return state.SkipWithError("short body");
    benchmark::DoNotOptimize(total);
  }
}

void BM_Receive(benchmark::State& state) {
  auto& s = server();
  quillory_base::rt::Runtime runtime({.worker_threads = 2});
  quillory_testing::TempDir dir;
  for (auto _ : state) {
    auto got = runtime.block_on(files::run(s.server->url(), quillory::account::Secret(kSession), "upload_file",
                                           {{"transfer", s.token}, {"path", (dir.path() / "f.bin").string()},
                                            {"overwrite", true}}));
    if (!got) return state.SkipWithError(got.error().c_str());
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_PlainGet)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillory_testing::bench::run_and_report(argc, argv, {{"agent_file_receive", "BM_PlainGet", "BM_Receive"}});
}
