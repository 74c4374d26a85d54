#pragma once

// The results of test encodes per (family, codec), for the encoder probes of
// one back end (FFmpeg families, GStreamer families).
//
//   process::ProbeCache<HwEncoder> cache;
//   if (auto known = cache.find(family, codec)) return *known;
//   cache.store(family, codec, run_the_test());
//
// Thread-safety: any thread. The mutex is held only for a lookup or a store,
// never while a test runs, so two threads may test the same pair at once;
// both store the same kind of answer and the later store wins.

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/pipeline/types.h"

namespace quillory::process {

template <class Family>
class ProbeCache {
 public:
  using Codec = quillory_core::pipeline::VCodec;

  std::optional<bool> find(Family family, Codec codec) const {
    std::lock_guard lock(mu_);
    auto it = results_.find({family, codec});
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }
  void store(Family family, Codec codec, bool passed) {
    std::lock_guard lock(mu_);
    results_[{family, codec}] = passed;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<Family, Codec>, bool> results_;  // guarded by mu_
};

}  // namespace quillory::process
