// Requests per second through api::call over loopback HTTPS, against a bare
// HTTP client (same TLS policy, same User-Agent) making the same requests to
// the same account double: what the account layer adds on top of the
// transport (the URL rule, the header, parsing the answer into JSON).
//
//   quillory_app_account_api_benchmark     # ends with "ratio account_api_call_https <value>"
//
// Runs in a private network namespace of its own with only loopback.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "app/shared/account/api.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "base/version.h"
#include "testing/account/account_double.h"
#include "testing/bench/ratio.h"
#include "testing/netns.h"

namespace {

namespace api = quillory::account::api;
using namespace quillory_base::short_names;
using quillory_testing::account::AccountDouble;
using quillory_testing::account::Reply;
using quillory_testing::account::Request;

// A device list of a typical account: small enough that the exchange, not
// the body, is what is measured.
const json::Value kAnswer = {{"devices", json::Value::array({{{"id", "d1"}, {"name", "Desk"}, {"online", true}},
                                                             {{"id", "d2"}, {"name", "Laptop"}, {"online", false}}})}};

struct World {
  rt::Runtime runtime{{.worker_threads = 2}};
  std::unique_ptr<AccountDouble> server;
  World() {
    auto d = AccountDouble::start({.https = true});
    if (!d) throw std::runtime_error(d.error());
    server = std::move(*d);
    server->route("GET", "/v1/devices", [](const Request&) { return Reply::json(kAnswer); });
  }
};

World& world() {
  static World w;
  return w;
}

void BM_BareClientHttps(benchmark::State& state) {
  auto& w = world();
  // Built like the account's shared client.
  static const http::Client bare({.user_agent = std::string("Quillory/") + quillory_base::kVersion,
                                  .tls = http::Tls::Verify,
                                  .connect_timeout = api::kConnectTimeout});
  const std::string url = w.server->url() + "/v1/devices";
  for (auto _ : state) {
    http::Request r{.url = url,
                    .headers = {{"Authorization", "Bearer bench-token", true}},
                    .timeout = api::kCallTimeout};
    auto answer = w.runtime.block_on(bare.send(std::move(r)));
    if (!answer || answer->status != 200) state.SkipWithError("the bare request failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ApiCallHttps(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto answer = w.runtime.block_on(api::call(http::Method::Get, w.server->url(), "/v1/devices",
                                               quillory::account::Secret("bench-token"), std::nullopt));
    if (!answer) state.SkipWithError("the account call failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareClientHttps)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_ApiCallHttps)->Repetitions(5)->MinTime(0.5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (auto r = quillory_testing::enter_private_netns(); !r) {
    std::fprintf(stderr, "netns: %s\n", r.error().c_str());
    return 1;
  }
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"account_api_call_https", "BM_BareClientHttps", "BM_ApiCallHttps"}});
}
