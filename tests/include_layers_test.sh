#!/usr/bin/env bash
# engine/'s files include only downwards: base/ nothing of the engine's
# but itself; net/ and audio/ base/ alone; recognition/, chat/ and voice/
# those below them but not each other; the conversation at the top of
# engine/ anything. Every quoted include names its file from the top of the
# tree as "engine/...": any other ("app/...", "standins/...", "tests/...",
# "../conversation.h", a bare "voice_client.h") would reach past the engine
# or hide its layer from this check, and so would a file of the tree in
# angle brackets. Usage: include_layers_test.sh TOP
set -euo pipefail
top=$1
if [ ! -d "$top/engine" ]; then
  echo "FAIL: no engine/ under $top" >&2
  exit 1
fi
# A folder this list does not know has no place among the layers yet: it
# fails until it is given one here.
rank() {
  case $1 in
    base) echo 0 ;;
    net|audio) echo 1 ;;
    recognition|chat|voice) echo 2 ;;
    top) echo 3 ;;
    *) echo unknown ;;
  esac
}
status=0
files=0
while IFS= read -r -d '' file; do
  files=$((files + 1))
  rel=${file#"$top/engine/"}
  case $rel in */*) layer=${rel%%/*} ;; *) layer=top ;; esac
  if [ "$(rank "$layer")" = unknown ]; then
    echo "FAIL: $rel is in engine/$layer/, a folder without a layer in include_layers_test.sh" >&2
    status=1
    continue
  fi
  # Each include as its opening delimiter and path: "engine/base/console.h or <string.
  while IFS= read -r include; do
    included=${include:1}
    if [ "${include:0:1}" = "<" ]; then
      if [ -f "$top/$included" ]; then
        echo "FAIL: $rel includes <$included>, a file of the tree in angle brackets" >&2
        status=1
      fi
      continue
    fi
    case /$included/ in
      */../*|*/./*|*//*)
        echo "FAIL: $rel includes \"$included\": not a plain path from the top" >&2
        status=1
        continue
        ;;
    esac
    case $included in
      engine/*/*) other=${included#engine/}; other=${other%%/*} ;;
      engine/*) other=top ;;
      *) echo "FAIL: $rel includes \"$included\", not a file of the engine named from the top" >&2
         status=1
         continue ;;
    esac
    [ "$other" = "$layer" ] && continue
    if [ "$(rank "$other")" = unknown ] || [ "$(rank "$other")" -ge "$(rank "$layer")" ]; then
      echo "FAIL: $rel ($layer) includes $included ($other): not below it" >&2
      status=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]*)[">].*/\1\2/p' "$file")
done < <(find "$top/engine" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inl' \) -print0)
if [ "$files" -eq 0 ]; then
  echo "FAIL: no source files under $top/engine" >&2
  exit 1
fi
exit "$status"
