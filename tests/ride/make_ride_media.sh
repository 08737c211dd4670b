#!/usr/bin/env bash
# Makes the files the ride's media tests play, into the folder given (made if missing).
#   make_ride_media.sh OUT_DIR          a 20 s trail video and two short tracks, a few KB each
#   make_ride_media.sh OUT_DIR --bench  only the benchmark's tracks: a 1.3 s lead-in and a 5 MB one
#                                       (about 5 min at 128 kbit/s)
# Every file is rebuilt from ffmpeg's test sources, so nothing binary is kept in the tree.
set -euo pipefail
out=${1:?usage: make_ride_media.sh OUT_DIR [--bench]}
mkdir -p "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

if [ "${2:-}" = "--bench" ]; then
  ff -f lavfi -i "sine=frequency=440:duration=1.3:sample_rate=44100" -ac 1 -b:a 64k "$out/lead_1s.mp3"
  ff -f lavfi -i "sine=frequency=330:duration=320:sample_rate=44100" -ac 2 -b:a 128k "$out/long_5mb.mp3"
  exit 0
fi

# Long enough that 2.5 times the filmed speed does not reach its end during a test.
ff -f lavfi -i testsrc2=size=160x90:rate=25:duration=20 -c:v libx264 -preset veryfast -crf 45 -pix_fmt yuv420p \
   -g 25 -bitexact "$out/trail_20s.mp4"
# Two tracks just longer than the 1 s from which the ride music watches for the end of a track.
ff -f lavfi -i "sine=frequency=440:duration=1.3:sample_rate=44100" -ac 1 -b:a 64k "$out/first.mp3"
ff -f lavfi -i "sine=frequency=660:duration=1.3:sample_rate=44100" -ac 1 -b:a 64k "$out/second.mp3"
