#!/usr/bin/env bash
# include_layers_test.sh against small trees of its own, one include each:
# the includes it must let through, and the ways past the engine's layers it
# must catch. Usage: include_layers_self_test.sh CHECKER
set -euo pipefail
checker=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected outcome | file under the tree | its include line
cases=(
  "pass|engine/net/a.cpp|#include \"engine/base/console.h\""
  "pass|engine/a.cpp|#include \"engine/voice/voice_client.h\""
  "pass|engine/voice/a.cpp|#include \"engine/voice/voice_request.h\""
  "pass|engine/audio/a.cpp|#include <string>"
  "fail|engine/net/a.cpp|#include \"engine/voice/voice_client.h\""
  "fail|engine/voice/a.cpp|#include \"engine/chat/chat_client.h\""
  "fail|engine/base/a.h|#include \"engine/conversation.h\""
  "fail|engine/audio/a.h|#include \"app/main_window.h\""
  "fail|engine/base/a.h|#include \"standins/temp_dir.h\""
  "fail|engine/net/a.cpp|#include \"tests/wait_until.h\""
  "fail|engine/voice/a.cpp|#include \"../conversation.h\""
  "fail|engine/voice/a.cpp|#include \"voice_client.h\""
  "fail|engine/net/a.cpp|#include \"engine/net/../voice/voice_client.h\""
  "fail|engine/net/a.cpp|  #  include \"ui/fonts.h\""
  "fail|engine/chat/a.cpp|#include <app/main_window.h>"
  "fail|engine/chat/a.hpp|#include \"tests/wait_until.h\""
  "fail|engine/extra/a.cpp|#include \"engine/base/settings.h\""
  "fail|engine/net/a.cpp|#include \"engine/extra/a.h\""
)

status=0
n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r expected file line <<<"$entry"
  n=$((n + 1))
  tree="$work/$n"
  mkdir -p "$tree/engine/base" "$tree/app" "$(dirname "$tree/$file")"
  echo '#include <string>' >"$tree/engine/base/settings.h"
  touch "$tree/app/main_window.h"
  echo "$line" >>"$tree/$file"
  outcome=pass
  bash "$checker" "$tree" 2>/dev/null || outcome=fail
  if [ "$outcome" != "$expected" ]; then
    echo "WRONG: $file with '$line' should $expected, did $outcome" >&2
    status=1
  fi
done

# A tree without engine/ files is an error, not a pass.
mkdir -p "$work/empty/engine"
for tree in "$work/empty" "$work/none"; do
  if bash "$checker" "$tree" 2>/dev/null; then
    echo "WRONG: $tree passed with no engine/ files" >&2
    status=1
  fi
done
exit "$status"
