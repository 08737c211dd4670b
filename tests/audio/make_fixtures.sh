#!/usr/bin/env bash
# Writes the small sound files the audio tests play into folder $1.
set -euo pipefail
out=$1
mkdir -p "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# 1 s of a 440 Hz tone, mono.
ff -f lavfi -i "sine=frequency=440:duration=1:sample_rate=44100" -ac 1 -b:a 64k "$out/tone_1s.mp3"
# 2 s, stereo: silent for the first second, a loud tone in the second, so a seek can be heard.
ff -f lavfi -i "aevalsrc='if(lt(t,1),0,0.5*sin(2*PI*440*t))':s=44100:d=2" -ac 2 -b:a 96k "$out/step_2s.mp3"
# 4 s, whose header promises 4 s, cut to about its first half.
ff -f lavfi -i "sine=frequency=440:duration=4:sample_rate=44100" -ac 1 -b:a 64k "$out/full_4s.mp3"
size=$(stat -c %s "$out/full_4s.mp3")
head -c $((size / 2)) "$out/full_4s.mp3" > "$out/cut_4s.mp3"
# Not MPEG audio at all.
printf 'this is a text file, not a sound\n' > "$out/text.mp3"
: > "$out/empty.mp3"
head -c 4096 /dev/zero > "$out/zeros.mp3"
