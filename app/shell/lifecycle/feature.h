#pragma once

// A feature of the app: one object with its own life in the app's run. The
// owners build every feature before anything starts; once the runtime runs,
// install() gives each what it needs (the shell, the state, the runtime, the
// dispatcher) and it registers its own commands and hooks; at the end stop()
// ends what it started (its tasks, threads and children), and its destructor
// takes back the hooks it set.
//
//   class Forwards final : public Feature {
//    public:
//     Forwards() : Feature("forwards") {}
//     void install(const Wiring& w) override {
//       forwards_.emplace(w.executor());
//       forward::install_commands(w.dispatcher, *forwards_);
//     }
//     void stop() override { forwards_->stop(); }
//    private:
//     std::optional<forward::Forwards> forwards_;
//   };
//   FeatureList features;
//   features.add(std::make_unique<Forwards>());
//   features.install(wiring);  // in order of construction
//   features.stop();           // in reverse order of construction
//
// Thread: the main thread (install before the event loop, stop after it).

#include <memory>
#include <string_view>
#include <vector>

namespace quillory::lifecycle {

struct Wiring;  // features.h

class Feature {
 public:
  explicit Feature(std::string_view name) : name_(name) {}
  virtual ~Feature() = default;
  Feature(const Feature&) = delete;
  Feature& operator=(const Feature&) = delete;

  // For the log and the reader: "forwards", "plays".
  std::string_view name() const { return name_; }
  // Its commands and hooks; once, before the main window opens. A feature
  // that is never installed (an early return, a test's owners) still stops.
  virtual void install(const Wiring&) {}
  // Ends its threads, tasks and children; waits for them. Once; what it
  // owns stays readable until it is destroyed.
  virtual void stop() {}

 private:
  std::string_view name_;
};

// The features in order of construction. Main thread.
class FeatureList {
 public:
  void add(std::unique_ptr<Feature> feature) { features_.push_back(std::move(feature)); }
  void install(const Wiring& wiring) {
    for (auto& f : features_) f->install(wiring);
  }
  // Every feature's stop, the last built first.
  void stop() {
    for (auto it = features_.rbegin(); it != features_.rend(); ++it) (*it)->stop();
  }
  // Destroys them, the last built first.
  void clear() {
    while (!features_.empty()) features_.pop_back();
  }
  std::size_t size() const { return features_.size(); }

 private:
  std::vector<std::unique_ptr<Feature>> features_;
};

}  // namespace quillory::lifecycle
