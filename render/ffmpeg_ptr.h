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

// Releases with `Free`, the library call that takes the pointer's address.
template <class T, void (*Free)(T**)>
struct FreeWith {
  void operator()(T* p) const { Free(&p); }
};

// A frame (av_frame_alloc), its buffers unreferenced and the frame freed.
using FramePtr = std::unique_ptr<AVFrame, FreeWith<AVFrame, av_frame_free>>;
// A packet (av_packet_alloc), its data unreferenced and the packet freed.
using PacketPtr = std::unique_ptr<AVPacket, FreeWith<AVPacket, av_packet_free>>;
// A codec context (avcodec_alloc_context3), closed and freed.
using CodecContextPtr = std::unique_ptr<AVCodecContext, FreeWith<AVCodecContext, avcodec_free_context>>;
// Codec parameters (avcodec_parameters_alloc), freed.
using CodecParametersPtr =
    std::unique_ptr<AVCodecParameters, FreeWith<AVCodecParameters, avcodec_parameters_free>>;
// One reference to a buffer (a hardware device context, say).
using BufferPtr = std::unique_ptr<AVBufferRef, FreeWith<AVBufferRef, av_buffer_unref>>;
// An input opened by avformat_open_input, closed with its streams and I/O.
using InputFormatPtr = std::unique_ptr<AVFormatContext, FreeWith<AVFormatContext, avformat_close_input>>;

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
