# Sourced by every fake program: appends the call (program name and argv,
# separated by the unit separator 0x1f) to $FAKE_LOG when it is set.
fake_log_call() {
  [ -n "${FAKE_LOG:-}" ] || return 0
  local name sep line a
  name=$(basename "$0")
  sep=$'\x1f'
  line=$name
  for a in "$@"; do line+="$sep$a"; done
  printf '%s\n' "$line" >>"$FAKE_LOG"
}
