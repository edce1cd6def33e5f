# Sourced by scripts/check-clang and scripts/test: the units of a build's
# compile_commands.json, compiled syntax only, in parallel.

# syntax_units BUILD OUT [MADE_IN] [PREFIX...]
# Writes to OUT one compile command a line: the units of BUILD whose object
# MADE_IN (a build of the same compiler and batches) has not made, and, when
# prefixes are given, whose object path begins with one of them.
syntax_units() {
  local build=$1 out=$2 made_in=${3:-} command object prefix keep
  shift 3 || shift $#
  # CMake writes one field a line; JSON's escapes undone.
  sed -n 's/^  "command": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    sed 's/\\\(.\)/\1/g' |
    while IFS= read -r command; do
      object=$(sed -n 's/.* -o \([^ ]*\) .*/\1/p' <<<"$command")
      [ -n "$made_in" ] && [ -n "$object" ] && [ -f "$made_in/$object" ] && continue
      keep=$(($# == 0))
      for prefix in "$@"; do
        [[ "$object" == "$prefix"* ]] && keep=1
      done
      if [ "$keep" = 1 ]; then printf '%s\n' "$command"; fi
    done >"$out"
}

# syntax_check BUILD COMMANDS JOBS NAME
# Runs each command of the file COMMANDS syntax only in BUILD, JOBS at a time;
# prints every failing unit's messages (all kept in COMMANDS.logs) and fails
# when any unit has an error.
syntax_check() {
  local build=$1 commands=$2 jobs=$3 name=$4 units failed=0 marker
  local logs="$commands.logs"
  units=$(wc -l <"$commands")
  rm -rf "$logs"
  mkdir -p "$logs"
  # shellcheck disable=SC2016
  [ "$units" -eq 0 ] || seq "$units" | SYNTAX_COMMANDS=$(realpath "$commands") \
    SYNTAX_BUILD=$(realpath "$build") SYNTAX_LOGS=$(realpath "$logs") xargs -P "$jobs" -I{} bash -c '
      command=$(sed -n "{}p" "$SYNTAX_COMMANDS")
      (cd "$SYNTAX_BUILD" && eval "$command -fsyntax-only") >"$SYNTAX_LOGS/{}.log" 2>&1 ||
        touch "$SYNTAX_LOGS/{}.failed"'
  for marker in "$logs"/*.failed; do
    [ -e "$marker" ] || continue
    failed=$((failed + 1))
    head -c 6000 "${marker%.failed}.log"
  done
  if [ "$failed" -gt 0 ]; then
    echo "$name refuses $failed of $units units (messages above; all in $logs)" >&2
    return 1
  fi
  return 0
}
