#!/usr/bin/env bash
# engine/'s files include only downwards: base/ nothing of the engine's
# but itself; net/ and audio/ base/ alone; recognition/, chat/ and voice/
# those below them but not each other; the conversation at the top of
# engine/ anything. app/ and ui/ sit above the engine, and the engine never
# includes them. Usage: include_layers_test.sh TOP
set -euo pipefail
top=$1
rank() {
  case $1 in
    base) echo 0 ;;
    net|audio) echo 1 ;;
    recognition|chat|voice) echo 2 ;;
    *) echo 3 ;;  # the top of engine/
  esac
}
status=0
while IFS= read -r file; do
  rel=${file#"$top/engine/"}
  case $rel in */*) layer=${rel%%/*} ;; *) layer=top ;; esac
  while IFS= read -r included; do
    case $included in
      engine/*/*) other=${included#engine/}; other=${other%%/*} ;;
      engine/*) other=top ;;
      *) echo "FAIL: $rel includes $included, above the engine" >&2; status=1; continue ;;
    esac
    [ "$other" = "$layer" ] && continue
    if [ "$(rank "$other")" -ge "$(rank "$layer")" ]; then
      echo "FAIL: $rel ($layer) includes $included ($other): not below it" >&2
      status=1
    fi
  done < <(sed -nE 's/^#include "((engine|app|ui)\/[^"]+)".*/\1/p' "$file")
done < <(find "$top/engine" -name '*.h' -o -name '*.cpp')
exit "$status"
