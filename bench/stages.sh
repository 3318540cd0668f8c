#!/usr/bin/env bash
# Every figure of a turn's speed in one go: the stages between the user's
# last word and the voice (cold and warm, with and without a 50 ms round
# trip), CPU while listening, memory over many turns, then the stages again
# with the transcription service hearing the phrases (TAVROAI_RECOGNIZER=
# whisper), then start-up time, memory and idle CPU of the real window.
# Arguments go to stage_bench.
set -euo pipefail
build="$(cd "${BUILD:-$(dirname "$0")/../build}" && pwd)"
"$build/bench/stage_bench" "$@"
echo
"$build/bench/stage_bench" --recognizer whisper --soak-turns 0 "$@"
echo
"$(dirname "$0")/startup.sh" "$build"
