# Shared by the end-to-end test and scripts/demo: a work directory, a private
# X display, the stand-in services, the recorded microphone and the real
# program, every process ended and every file removed on exit. Sourced.
#
# Needs TAVROAI_BINARY and TAVROAI_STANDIN (paths of the built programs) and
# TAVROAI_TEST_ASSETS (the folder holding TavroAI.ico and TavroAI.jpg).

: "${TAVROAI_BINARY:?is not set}" "${TAVROAI_STANDIN:?is not set}" "${TAVROAI_TEST_ASSETS:?is not set}"
H_PIDS=()
H_WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavroai-e2e-XXXXXX")
H_KEEP_WORK=${H_KEEP_WORK:-0}
H_CHAT_KEY=${H_CHAT_KEY:-gsk_e2e_key}
H_SPEECH_KEY=${H_SPEECH_KEY:-e2e_recognizer_key}
# Stand-ins read this pipe and end at its end of file, so they go with us
# even when we are killed without running the trap.
mkfifo "$H_WORK/hold"
exec {H_HOLD}<>"$H_WORK/hold"

h_cleanup() {
  local pid
  for pid in "${H_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${H_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  exec {H_HOLD}>&- 2>/dev/null || true
  [ "$H_KEEP_WORK" = 1 ] || rm -rf "$H_WORK"
}
trap h_cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

h_fail() { echo "FAIL: $*" >&2; exit 1; }
h_note() { echo "== $*" >&2; }

# Polls until the command succeeds; fails with `what` after `timeout_s`.
h_wait_for() {
  local timeout_s=$1 what=$2; shift 2
  local deadline=$((SECONDS + timeout_s))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || h_fail "timed out after ${timeout_s}s waiting for $what"
    sleep 0.1
  done
}

# A private X server on a free display it picks itself: sets DISPLAY.
h_start_xvfb() {
  rm -f "$H_WORK/display"
  Xvfb -displayfd 3 -screen 0 1000x800x24 -nolisten tcp 3>"$H_WORK/display" {H_HOLD}>&- 2>"$H_WORK/xvfb.err" &
  H_PIDS+=($!)
  h_wait_for 20 "Xvfb to start" test -s "$H_WORK/display"
  DISPLAY=":$(head -n1 "$H_WORK/display")"
  export DISPLAY
}

# h_start_standin NAME SERVICE [ARGS...]: starts `standin SERVICE ARGS`,
# waits for its port and sets H_PORT_<NAME>.
h_start_standin() {
  local name=$1; shift
  "$TAVROAI_STANDIN" "$@" <"$H_WORK/hold" >"$H_WORK/standin-$name.out" 2>"$H_WORK/standin-$name.err" {H_HOLD}>&- &
  H_PIDS+=($!)
  h_wait_for 30 "the $name stand-in" grep -q '^listening on ' "$H_WORK/standin-$name.out"
  printf -v "H_PORT_$name" '%s' "$(sed -n 's/^listening on //p' "$H_WORK/standin-$name.out")"
}

h_url() { local var="H_PORT_$1"; echo "http://127.0.0.1:${!var}"; }
# h_control NAME ENDPOINT [JSON]: POSTs JSON (or GETs without it).
h_control() {
  if [ $# -ge 3 ]; then
    curl -sS --fail-with-body -X POST -H 'Content-Type: application/json' --data-binary "$3" "$(h_url "$1")/__standin/$2"
  else
    curl -sS --fail-with-body "$(h_url "$1")/__standin/$2"
  fi
}
# h_log_has NAME JQ: true when the stand-in's log satisfies the jq filter.
h_log_has() { h_control "$1" log | jq -e "$2" >/dev/null 2>&1; }

# Microphone recordings: 16 kHz mono signed 16-bit raw, as the capture reads.
h_raw=(-r 16000 -c 1 -b 16 -e signed-integer)
h_noise() { sox -n "${h_raw[@]}" -t raw "$2" synth "$1" whitenoise vol 0.003; }
# A phrase spoken by espeak-ng between low room noise (the program
# calibrates for a second first).
h_make_phrase() {
  local text=$1 out=$2 tmp="$H_WORK/phrase-$$"
  espeak-ng -w "$tmp.wav" "$text"
  sox "$tmp.wav" "${h_raw[@]}" -t raw "$tmp.raw" vol 0.8
  h_noise 1.2 "$tmp.pre"
  h_noise 3 "$tmp.post"
  cat "$tmp.pre" "$tmp.raw" "$tmp.post" >"$out"
  rm -f "$tmp".*
}
# Room noise only: a listening turn times out on it and opens the file again.
h_make_quiet() { h_noise 1.2 "$1"; }
# The disk driver reopens the file at each listening turn; a rename swaps it
# whole, never half written.
h_set_mic() { cp "$1" "$H_WORK/mic.next" && mv -f "$H_WORK/mic.next" "$H_WORK/mic.raw"; }

# Starts the real program in $H_WORK/run with the stand-ins' URLs.
h_start_program() {
  mkdir -p "$H_WORK/run"
  cp "$TAVROAI_TEST_ASSETS/TavroAI.ico" "$TAVROAI_TEST_ASSETS/TavroAI.jpg" "$H_WORK/run/"
  : >"$H_WORK/out.raw"
  (
    cd "$H_WORK/run"
    export GROQ_API_KEY="$H_CHAT_KEY" TAVROAI_SPEECH_KEY="$H_SPEECH_KEY"
    export TAVROAI_CHAT_URL="$(h_url chat)/openai/v1/chat/completions"
    export TAVROAI_SPEECH_URL="$(h_url recognizer)/speech-api/v2/recognize"
    export TAVROAI_TTS_URL="ws://127.0.0.1:${H_PORT_voice}/consumer/speech/synthesize/readaloud/edge/v1"
    export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILEIN="$H_WORK/mic.raw" SDL_DISKAUDIOFILE="$H_WORK/out.raw"
    unset QT_QPA_PLATFORM
    exec "$TAVROAI_BINARY" >"$H_WORK/program.out" 2>"$H_WORK/program.err" {H_HOLD}>&-
  ) &
  H_PROGRAM_PID=$!
  H_PIDS+=("$H_PROGRAM_PID")
}

h_console_has() { grep -qE "$1" "$H_WORK/program.out" 2>/dev/null; }
h_console_count() { grep -cE "$1" "$H_WORK/program.out" 2>/dev/null || true; }
# Waits for the window titled "tavroAI": sets H_WINDOW. Clicks and
# screenshots are in its own pixels, wherever a desktop put it.
h_window_shown() { xdotool search --onlyvisible --name '^tavroAI$' >/dev/null 2>&1; }
h_wait_window() {
  h_wait_for 20 "the window titled tavroAI" h_window_shown
  H_WINDOW=$(xdotool search --onlyvisible --name '^tavroAI$' | head -n1)
}
h_click() { xdotool mousemove --window "$H_WINDOW" "$1" "$2" click 1; }
# Presses keys (xdotool's names, e.g. space, alt+Left) with the window holding the keyboard.
h_key() { xdotool windowfocus --sync "$H_WINDOW" key "$@"; }
h_screenshot() { import -window "$H_WINDOW" "$1"; }
h_requests() { h_control "$1" log | jq '.requests | length'; }
h_count_is() { [ "$(eval "$2")" -eq "$1" ]; }

# h_say TEXT PHRASE_FILE: the recognizer will hear TEXT; the phrase is played
# once (the recognizer holds its answer until the quiet file is back, so the
# next listening turn cannot hear the phrase again).
h_say() {
  local before
  before=$(h_requests recognizer)
  h_control recognizer script "$(jq -nc --arg t "$1" '{make:"transcript",text:$t,delay_ms:1500}')" >/dev/null
  h_set_mic "$2"
  h_wait_for 20 "the recognizer to hear \"$1\"" h_count_is $((before + 1)) "h_requests recognizer"
  h_set_mic "$H_WORK/quiet.raw"
  h_wait_for 10 "YOU: $1" h_console_has "^YOU: $1\$"
}

# Speaker output: what the mixer played, 44100 Hz stereo s16, in real time.
H_SPEAKER_BYTES_PER_S=$((44100 * 2 * 2))
h_speaker_pos() { stat -c %s "$H_WORK/out.raw"; }
# h_speaker_rms FROM_BYTE LENGTH_BYTES: the RMS amplitude (0..1) of that part.
h_speaker_rms() {
  local from=$(( $1 / 4 * 4 )) len=$(( $2 / 4 * 4 ))
  dd if="$H_WORK/out.raw" of="$H_WORK/segment.raw" bs=64K iflag=skip_bytes,count_bytes \
     skip="$from" count="$len" status=none
  sox -t raw -r 44100 -c 2 -b 16 -e signed-integer "$H_WORK/segment.raw" -n stat 2>&1 |
    sed -n 's/^RMS *amplitude: *//p'
}
h_speaker_wav() {
  sox -t raw -r 44100 -c 2 -b 16 -e signed-integer "$H_WORK/out.raw" "$1"
}
