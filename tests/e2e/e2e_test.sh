#!/usr/bin/env bash
# The end-to-end test: the real program in a real window on a private X
# display, clicked and keyed as a user does, hearing espeak-ng phrases through SDL's
# disk microphone and playing into a speaker file, with the recognizer, chat
# and voice stand-ins on 127.0.0.1. Each scenario checks the console lines,
# what each stand-in received and what the speaker output holds.
set -Eeuo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

readonly NORMAL_PROMPT_START='your name is TavroAI, you are a normal assistant!'
readonly ZESTY_PROMPT_START='your name is TavroAI, you are SO flamboyant'
readonly FORMATTING_RULE='never use newlines, bullet points, asterisks, dashes, or any markdowN formatting. always respond in one single line no matter what. dont go down skipping huge lines!'
readonly SILENT_RMS=0.002 VOICE_RMS=0.01

# Window positions of the mode label, the reply box, the status line (the
# band between the reply box and the disclaimer) and START.
readonly LABEL_CROP=300x40+460+120 REPLY_CROP=1000x300+0+230 STATUS_CROP=986x50+14+540
readonly START_XY="200 260"

# Pixels of exactly `colour` in a part of a screenshot.
pixels() { /usr/bin/convert "$1" -crop "$2" +repage txt:- | grep -ci " $3 " || true; }
label_shows() { # colour
  h_screenshot "$H_WORK/shot.png"
  [ "$(pixels "$H_WORK/shot.png" "$LABEL_CROP" "$1")" -gt 20 ]
}
# The status line's text is white: how far right its white pixels reach (0: none).
status_extent() {
  h_screenshot "$H_WORK/shot.png"
  /usr/bin/convert "$H_WORK/shot.png" -crop "$STATUS_CROP" +repage txt:- |
    awk -F'[,:]' '/ #FFFFFF / { if ($1 + 1 > w) w = $1 + 1 } END { print w + 0 }'
}
status_shown() { [ "$(status_extent)" -gt 40 ]; }
# A short status ("stopped") and none of the longer stage texts.
status_is_short() { local w; w=$(status_extent); [ "$w" -gt 20 ] && [ "$w" -lt 90 ]; }
# Keeps the screen as it is for the record of the status line's stages.
status_shot() { h_screenshot "$H_WORK/status-$1.png"; h_note "status line: $H_WORK/status-$1.png"; }
reply_box_has_text() {
  h_screenshot "$H_WORK/shot.png"
  [ "$(pixels "$H_WORK/shot.png" "$REPLY_CROP" '#11FF00')" -gt 100 ]
}
# Connections the program opened ahead and closed unused are not syntheses.
voice_connections() { h_control voice log | jq '[.connections[] | select(.finished and (.unused | not))] | length'; }
chat_body() { h_control chat log | jq ".requests[$1].body | fromjson"; }
voice_log() { h_control voice log | jq "[.connections[] | select(.unused | not)][$1]"; }
check() { # description jq-filter json
  jq -e "$2" <<<"$3" >/dev/null || h_fail "$1: $(jq -c . <<<"$3" | cut -c1-600)"
}
check_quietly() { jq -e "$1" <<<"$(h_control "$2" log)" >/dev/null; } # jq-filter standin
above() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
no_voice_file() { [ ! -e "$H_WORK/run/voice.mp3" ]; }

h_note "fixtures"
h_make_quiet "$H_WORK/quiet.raw"
while IFS=: read -r name text; do
  h_make_phrase "$text" "$H_WORK/$name.raw"
done <<'PHRASES'
hello:hello there
zesty:change your personality to zesty
question:how are you
first:what time is it
second:are you there
story:tell me a story
again:hello again
PHRASES
h_set_mic "$H_WORK/quiet.raw"

h_start_xvfb
h_start_standin chat chat --key "$H_CHAT_KEY"
h_start_standin recognizer recognizer --key "$H_SPEECH_KEY"
h_start_standin voice voice --demo
h_control recognizer default '{"make":"nothing_intelligible"}' >/dev/null
h_control chat default '{"make":"ok","content":"Hello from the stand-in."}' >/dev/null

h_note "1. start-up"
h_start_program
h_wait_for 30 "the start-up line" h_console_has '^RUNNING UPDATED CODE$'
[ "$(head -n1 "$H_WORK/program.out")" = "RUNNING UPDATED CODE" ] || h_fail "the first console line"
h_wait_window
h_wait_for 10 "NORMAL in white on the menu screen" label_shows '#FFFFFF'
cp "$H_WORK/shot.png" "$H_WORK/startup.png"
[ "$(wc -l <"$H_WORK/program.out")" -eq 1 ] || h_fail "start-up printed more than its line"
[ "$(status_extent)" -eq 0 ] || h_fail "the status line shows on the menu screen"
sleep 1
above "$SILENT_RMS" "$(h_speaker_rms 0 "$(h_speaker_pos)")" || h_fail "the speaker is not silent before START"

h_note "2. an answered turn"
h_click $START_XY
h_wait_for 10 "the started line" h_console_has '^started: '
h_wait_for 10 "the status line on the conversation screen" status_shown
status_shot listening
h_say "hello there" "$H_WORK/hello.raw"
speaker_from=$(h_speaker_pos)
h_wait_for 15 "the reply line" h_console_has '^TavroAI: Hello from the stand-in\.$'
body=$(chat_body 0)
check "the first chat request" \
  "(.messages | length) == 3
   and .messages[0].role == \"system\" and (.messages[0].content | startswith(\"$NORMAL_PROMPT_START\"))
   and .messages[1] == {role: \"system\", content: \"$FORMATTING_RULE\"}
   and .messages[2] == {role: \"user\", content: \"hello there\"}" "$body"
h_wait_for 20 "the first voice request" h_count_is 1 voice_connections
status_shot speaking
check "the first voice request" \
  '.voice == "en-US-ChristopherNeural" and .rate == "+25%" and .pitch == "-5Hz"
   and .text == "Hello from the stand-in." and .client_closed and (.problems | length) == 0' "$(voice_log 0)"
h_wait_for 20 "voice.mp3 to go after playback" no_voice_file
rms=$(h_speaker_rms "$speaker_from" $(( $(h_speaker_pos) - speaker_from )))
above "$rms" "$VOICE_RMS" || h_fail "the speaker output holds no voice (RMS $rms)"
h_note "speaker RMS during the answered turn: $rms"
h_wait_for 10 "the typed reply in the reply box" reply_box_has_text

h_note "3. a spoken switch to zesty"
h_say "change your personality to zesty" "$H_WORK/zesty.raw"
h_wait_for 10 "ZESTY in #ff00d4" label_shows '#FF00D4'
cp "$H_WORK/shot.png" "$H_WORK/zesty.png"
h_control chat script '{"make":"ok","content":"Slay, I am fabulous."}' >/dev/null
h_say "how are you" "$H_WORK/question.raw"
h_wait_for 15 "the zesty reply" h_console_has '^TavroAI: Slay, I am fabulous\.$'
[ "$(h_requests chat)" -eq 2 ] || h_fail "the switch turn sent a chat request"
check "the request after the switch" \
  "(.messages | length) == 2
   and .messages[0].role == \"system\" and (.messages[0].content | startswith(\"$ZESTY_PROMPT_START\"))
   and .messages[1] == {role: \"user\", content: \"how are you\"}" "$(chat_body 1)"
h_wait_for 20 "the zesty voice request" h_count_is 2 voice_connections
check "the zesty voice request" \
  '.voice == "en-US-AriaNeural" and .rate == "+30%" and .pitch == "-10Hz" and .text == "Slay, I am fabulous."' \
  "$(voice_log 1)"
h_wait_for 20 "voice.mp3 to go after playback" no_voice_file

h_note "6. a chat failure, then a success"
# A 401, which the client does not retry (a 5xx it would retry at once).
h_control chat script '[{"make":"invalid_key"},{"make":"ok","content":"Back again."}]' >/dev/null
lines_before=$(wc -l <"$H_WORK/program.out")
h_say "what time is it" "$H_WORK/first.raw"
h_wait_for 15 "the failure line" h_count_is $((lines_before + 2)) "wc -l <'$H_WORK/program.out'"
sleep 1
status_shot failure
failure_line=$(sed -n "$((lines_before + 2))p" "$H_WORK/program.out")
[[ "$failure_line" != TavroAI:* && "$failure_line" != YOU:* ]] || h_fail "no failure line: $failure_line"
[ "$(wc -l <"$H_WORK/program.out")" -eq $((lines_before + 2)) ] || h_fail "more than one failure line"
# The voice connection opened while the request was out is closed, not left hanging.
h_wait_for 5 "the unused voice connection closed politely" check_quietly \
  '[.connections[] | select(.unused)] | length == 1 and all(.client_closed)' voice
h_say "are you there" "$H_WORK/second.raw"
h_wait_for 15 "the reply after the failure" h_console_has '^TavroAI: Back again\.$'
check "the request after the failure" \
  '.messages[-2:] == [{role: "user", content: "what time is it"}, {role: "user", content: "are you there"}]
   and ([.messages[] | select(.role == "system")] | length) == 1' "$(chat_body 3)"
h_wait_for 20 "the voice after the failure" h_count_is 3 voice_connections
h_wait_for 20 "voice.mp3 to go after playback" no_voice_file

h_note "4. STOP during playback"
long_reply="Once upon a time a little robot read a very long story aloud, slowly, sentence after sentence, until somebody pressed stop."
h_control chat script "$(jq -nc --arg c "$long_reply" '{make:"ok",content:$c}')" >/dev/null
h_say "tell me a story" "$H_WORK/story.raw"
h_wait_for 20 "the long voice to arrive" h_count_is 4 voice_connections
h_wait_for 10 "playback of voice.mp3" test -e "$H_WORK/run/voice.mp3"
sleep 1.5
stop_at=$(h_speaker_pos)
h_key Escape  # STOP's key
h_wait_for 5 "voice.mp3 removed after STOP" no_voice_file
h_wait_for 5 "stopped on the status line" status_is_short
status_shot stopped
sleep 2.5
rms_before=$(h_speaker_rms $((stop_at - H_SPEAKER_BYTES_PER_S)) "$H_SPEAKER_BYTES_PER_S")
rms_after=$(h_speaker_rms $((stop_at + H_SPEAKER_BYTES_PER_S / 2)) "$H_SPEAKER_BYTES_PER_S")
h_note "speaker RMS in the second before STOP: $rms_before, from 0.5 s after it: $rms_after"
above "$rms_before" "$VOICE_RMS" || h_fail "no voice before STOP (RMS $rms_before)"
above "$SILENT_RMS" "$rms_after" || h_fail "the voice went on after STOP (RMS $rms_after)"
heard=$(h_requests recognizer)
h_control recognizer script '{"make":"transcript","text":"are you still there"}' >/dev/null
h_set_mic "$H_WORK/hello.raw"
sleep 6
h_set_mic "$H_WORK/quiet.raw"
[ "$(h_requests recognizer)" -eq "$heard" ] || h_fail "a turn was taken after STOP"
h_console_has '^YOU: are you still there$' && h_fail "a phrase was heard after STOP"
# Six phrases were said; room noise and silence never reached the recognizer.
[ "$(h_requests recognizer)" -eq 6 ] || h_fail "recognizer requests: $(h_requests recognizer), not 6"
check "recognizer violations" '.violations == []' "$(h_control recognizer log)"
h_control recognizer reset {} >/dev/null
h_control recognizer default '{"make":"nothing_intelligible"}' >/dev/null

h_note "5. BACK, then START at once (by their keys, and a click)"
started_before=$(h_console_count '^started: ')
h_key alt+Left
back_at=$SECONDS
h_key space
sleep 2.5
h_click $START_XY
sleep 1
[ "$(h_console_count '^started: ')" -eq "$started_before" ] || h_fail "START worked during the lock-out"
# SECONDS counts whole seconds: 6 on it is more than 5 s since BACK.
while [ $((SECONDS - back_at)) -lt 6 ]; do sleep 0.2; done
h_key space
h_wait_for 10 "START after the lock-out" h_count_is $((started_before + 1)) "h_console_count '^started: '"
# The stopped conversation's worker has ended, so no two take turns at once.
[ "$(grep '^started: ' "$H_WORK/program.out" | tail -n1)" = "started: False thread alive: False" ] ||
  h_fail "the new conversation began beside a live one: $(grep '^started: ' "$H_WORK/program.out" | tail -n1)"
h_control chat script '{"make":"ok","content":"A fresh start."}' >/dev/null
h_say "hello again" "$H_WORK/again.raw"
h_wait_for 15 "the reply in the new conversation" h_console_has '^TavroAI: A fresh start\.$'
check "the new conversation's first request" \
  "(.messages | length) == 3 and (.messages[0].content | startswith(\"$ZESTY_PROMPT_START\"))
   and .messages[1].content == \"$FORMATTING_RULE\" and .messages[2] == {role: \"user\", content: \"hello again\"}" \
  "$(chat_body 5)"
h_wait_for 20 "the voice in the new conversation" h_count_is 5 voice_connections
h_wait_for 20 "voice.mp3 to go after playback" no_voice_file
sleep 4
[ "$(h_requests recognizer)" -eq 1 ] || h_fail "two conversations heard the phrase"
[ "$(h_console_count '^YOU: hello again$')" -eq 1 ] || h_fail "the phrase was taken twice"
[ "$(h_requests chat)" -eq 6 ] || h_fail "chat requests: $(h_requests chat), not 6"

h_note "every stand-in saw a faultless client; no key in any output"
for s in chat recognizer voice; do
  check "$s violations" '.violations == []' "$(h_control "$s" log)"
done
! grep -q -e "$H_CHAT_KEY" -e "$H_SPEECH_KEY" "$H_WORK/program.out" "$H_WORK/program.err" ||
  h_fail "a key appears in the program's output"
# The status line is the window's alone: the console has only its own lines.
bad_line=$(grep -vE '^(RUNNING UPDATED CODE|started: (True|False) thread alive: (True|False|None)|YOU: .*|TavroAI: .*)$' \
  "$H_WORK/program.out" | grep -vFx "$failure_line" || true)
[ -z "$bad_line" ] || h_fail "a console line that is not the program's: $bad_line"
kill -0 "$H_PROGRAM_PID" 2>/dev/null || h_fail "the program ended by itself"
echo "end-to-end: all six scenarios passed"
