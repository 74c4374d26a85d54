#!/bin/sh
# Makes the decoder validation clips beside this script with Debian's ffmpeg.
# Each is a short 320x180 test pattern, small enough to embed in the program:
#   h264.h264 — two frames, Annex B byte stream, High profile, no B-frames
#   h265.h265 — two frames, Annex B byte stream, Main profile
#   av1.ivf   — one frame in an IVF container
# Single-threaded encoders and bitexact flags keep the output stable for one
# ffmpeg build. Run again only when a clip must change; the outputs are kept.
set -eu
cd "$(dirname "$0")"
src="testsrc2=size=320x180:rate=30"
common="-hide_banner -loglevel error -y -f lavfi -i $src -an -threads 1 -fflags +bitexact -flags +bitexact -pix_fmt yuv420p"

ffmpeg $common -frames:v 2 -c:v libx264 -profile:v high -preset veryfast \
  -tune zerolatency -bf 0 -crf 30 -x264-params threads=1 -bsf:v filter_units=remove_types=6 \
  -f h264 h264.h264

ffmpeg $common -frames:v 2 -c:v libx265 -preset ultrafast -crf 32 \
  -x265-params log-level=error:info=0:pools=none:frame-threads=1:bframes=0 \
  -f hevc h265.h265

ffmpeg $common -frames:v 1 -c:v libaom-av1 -cpu-used 8 -crf 40 -b:v 0 \
  -row-mt 0 -tiles 1x1 -f ivf av1.ivf

ls -l h264.h264 h265.h265 av1.ivf
