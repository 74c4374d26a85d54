// Writing and reading a typical Input and Data message, against nlohmann::json
// parsing and dumping the same text (the anchor, 1.0). Ends with one
// "ratio <name> <value>" line per figure; higher is better.
#include <benchmark/benchmark.h>

#include "testing/bench/ratio.h"

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/service/dec.h"
#include "core/service/message.h"

namespace service = quillory_core::service;
namespace wire = quillory_core::service::wire;

namespace {

service::Message input_message() { return service::msg::Input{wire::event::PointerMotion{812.5, 431.25}}; }

service::Message data_message() {
  return service::msg::Data{wire::data::FileAck{7, 1200, 1264, {1201, 1203, 1250}}};
}

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void write_ours(benchmark::State& state, const service::Message& m) {
  for (auto _ : state) benchmark::DoNotOptimize(service::to_json(m));
}

void read_ours(benchmark::State& state, const service::Message& m) {
  const std::string text = service::to_json(m);
  for (auto _ : state) benchmark::DoNotOptimize(service::dec(as_bytes(text)));
}

void write_anchor(benchmark::State& state, const service::Message& m) {
  const nlohmann::json value = nlohmann::json::parse(service::to_json(m));
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}

void read_anchor(benchmark::State& state, const service::Message& m) {
  const std::string text = service::to_json(m);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("input_write", write_ours, input_message());
  benchmark::RegisterBenchmark("input_write_nlohmann", write_anchor, input_message());
  benchmark::RegisterBenchmark("input_read", read_ours, input_message());
  benchmark::RegisterBenchmark("input_read_nlohmann", read_anchor, input_message());
  benchmark::RegisterBenchmark("data_write", write_ours, data_message());
  benchmark::RegisterBenchmark("data_write_nlohmann", write_anchor, data_message());
  benchmark::RegisterBenchmark("data_read", read_ours, data_message());
  benchmark::RegisterBenchmark("data_read_nlohmann", read_anchor, data_message());
  return quillory_testing::bench::run_and_report(argc, argv,
                                                 {{"json_input_read", "input_read_nlohmann", "input_read"},
                                                  {"json_input_write", "input_write_nlohmann", "input_write"},
                                                  {"json_data_read", "data_read_nlohmann", "data_read"},
                                                  {"json_data_write", "data_write_nlohmann", "data_write"}});
}
