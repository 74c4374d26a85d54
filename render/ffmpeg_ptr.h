#pragma once

// Owning pointers for the FFmpeg objects of the renderer: each is released
// with its library's own free call when dropped (nothing is called for null).
//
//   FramePtr frame(av_frame_alloc());
//   PacketPtr pkt(av_packet_alloc());
//   CodecContextPtr ctx(avcodec_alloc_context3(codec));
//   InputFormatPtr fmt(opened);   // after a successful avformat_open_input
//
// Every deleter of an FFmpeg object in render/ is here; code that needs one
// more adds it to this list rather than beside its use.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <memory>

namespace quillory_render {

struct AvFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// A frame (av_frame_alloc), its buffers unreferenced and the frame freed.
using FramePtr = std::unique_ptr<AVFrame, AvFrameFree>;

struct AvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// A packet (av_packet_alloc), its data unreferenced and the packet freed.
using PacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;

struct CodecContextFree {
  void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
// A codec context (avcodec_alloc_context3), closed and freed.
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct CodecParametersFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
// Codec parameters (avcodec_parameters_alloc), freed.
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFree>;

struct BufferUnref {
  void operator()(AVBufferRef* ref) const { av_buffer_unref(&ref); }
};
// One reference to a buffer (a hardware device context, say).
using BufferPtr = std::unique_ptr<AVBufferRef, BufferUnref>;

struct InputFormatClose {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
// An input opened by avformat_open_input, closed with its streams and I/O.
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatClose>;

struct OutputFormatFree {
  void operator()(AVFormatContext* ctx) const {
    if (ctx->pb) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
  }
};
// An output context (avformat_alloc_output_context2): its I/O context closed
// when one was opened, then the context freed. Trailers are not written.
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatFree>;

}  // namespace quillory_render
