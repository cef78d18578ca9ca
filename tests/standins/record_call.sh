# Sourced by the stand-in programs: appends the call to $STANDIN_CALLS, one
# line: the program's name, then each argument, separated by tabs.
if [ -n "$STANDIN_CALLS" ]; then
    {
        printf '%s' "$(basename "$0")"
        for arg in "$@"; do printf '\t%s' "$arg"; done
        printf '\n'
    } >>"$STANDIN_CALLS"
fi
