#pragma once

// Segment files that hold the transport stream itself: each segment of a
// recording becomes "{base}.ts", "{base} part 2.ts", … in the recording's
// folder, byte for byte what the recorder muxed. Tests read them back with
// ffprobe; they also keep a raw stream where no remux is wanted.
//
//   auto output = std::make_shared<recorder::TsFiles>();
//   options.output = output;
//
// Open errors read "no file for the recording: …". A file is good when every
// write and the close succeeded and it is not empty.

#include <memory>

#include "app/shared/recording/segment.h"

namespace quillory::recording::recorder {

class TsFiles final : public SegmentOutput {
 public:
  std::expected<std::unique_ptr<SegmentFile>, std::string> open(const SegmentRequest& request) override;
};

}  // namespace quillory::recording::recorder
