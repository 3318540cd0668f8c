#!/bin/bash
# The README's settings table against the variables engine/base/settings.cpp
# reads, by name or by a constant of settings.h: every variable has a row,
# each default is the one the code uses, and no row names a variable the code
# no longer reads.
set -euo pipefail
top=$1
code=$(tr -d '\n' <"$top/engine/base/settings.cpp")
# Variable names settings.h gives a constant for stand in settings.cpp by that name.
while IFS=$'\t' read -r constant value; do
  code=${code//"$constant"/"\"$value\""}
done < <(grep -oE 'constexpr const char\* [a-z_]+ = "[A-Z0-9_]+"' "$top/engine/base/settings.h" |
           sed -E 's/constexpr const char\* ([a-z_]+) = "([A-Z0-9_]+)"/\1\t\2/')
readme="$top/README.md"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# `| `NAME` | default | meaning |` rows of the table.
rows=$(grep -E '^\| `[A-Z][A-Z0-9_]*` \|' "$readme" || true)
[ -n "$rows" ] || { echo "FAIL: the README has no settings table" >&2; exit 1; }

read_vars=()
while IFS=$'\t' read -r name default; do
  read_vars+=("$name")
  row=$(grep -F "| \`$name\` |" <<<"$rows" || true)
  if [ -z "$row" ]; then fail "no README row for $name"; continue; fi
  [ -z "$default" ] && continue  # no default: the row says what happens instead
  grep -qF "| \`$name\` | \`$default\` |" <<<"$row" || fail "the README's default of $name is not \`$default\`"
done < <(grep -oE 'env_or\("[A-Z0-9_]+", *"[^"]*"\)' <<<"$code" |
           sed -E 's/env_or\("([A-Z0-9_]+)", *"([^"]*)"\)/\1\t\2/')
while read -r name; do
  read_vars+=("$name")
  grep -qF "| \`$name\` |" <<<"$rows" || fail "no README row for $name"
done < <(grep -oE 'getenv\("[A-Z0-9_]+"\)' <<<"$code" | sed -E 's/getenv\("([A-Z0-9_]+)"\)/\1/')
[ ${#read_vars[@]} -ge 9 ] || fail "found only ${#read_vars[@]} variables in engine/base/settings.cpp: has its form changed?"

# Not a pipe into grep -q: under pipefail, a grep that matches early leaves
# the writer a broken pipe and the pipeline a failure.
read_list=$(printf '%s\n' "${read_vars[@]}")
while read -r name; do
  grep -qxF "$name" <<<"$read_list" || fail "the README lists $name, which the program does not read"
done < <(sed -E 's/^\| `([A-Z0-9_]+)`.*/\1/' <<<"$rows")

[ $status -eq 0 ] && echo "README settings table matches engine/base/settings.cpp (${#read_vars[@]} variables)"
exit $status
