# Sourced by the stand-in programs: appends the call to $STANDIN_CALLS, one
# line: the program's name, then each argument, separated by tabs.
# The line goes out in one write: calls running side by side (a piped
# pair) would otherwise interleave their pieces.
if [ -n "$STANDIN_CALLS" ]; then
    call_line=$(basename "$0")
    call_tab=$(printf '\t')
    for arg in "$@"; do call_line="$call_line$call_tab$arg"; done
    printf '%s\n' "$call_line" >>"$STANDIN_CALLS"
fi
