#pragma once

// The Linux host back-end's input sink: the viewer input events of the
// unattended host's sessions, injected through one DesktopInput.
//
//   backend::UinputSink sink;                 // nothing opened yet
//   sink.apply(wire::InputEvent{wire::event::Key{30, true}});   // opens on first use
//
// The device is made on the first event only. When that fails, "host: no
// input" is logged once (warning, field error) and every event of the sink's
// life is dropped: there is no second attempt, even when uinput appears later.
// Of the ten event kinds six are injected; the controller kinds and gestures
// are ignored. Dropping the sink releases whatever its device still holds.
//
// Thread-safety: none; the unattended host's input worker is its one caller.

#include <memory>

#include "core/input/uinput.h"
#include "core/service/wire.h"

namespace quillory_desktop_helper::linux::backend {

class UinputSink {
 public:
  // `devices` is where the DesktopInput comes from (defaults: the real ones).
  explicit UinputSink(quillory_core::input::uinput::Options devices = {}) : options_(std::move(devices)) {}
  UinputSink(const UinputSink&) = delete;
  UinputSink& operator=(const UinputSink&) = delete;

  // Injects one event; no result, errors dropped.
  void apply(const quillory_core::service::wire::InputEvent& event);

 private:
  quillory_core::input::uinput::Options options_;
  bool tried_ = false;
  std::unique_ptr<quillory_core::input::uinput::DesktopInput> input_;
};

}  // namespace quillory_desktop_helper::linux::backend
