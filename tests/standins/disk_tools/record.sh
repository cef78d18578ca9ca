# Sourced by the stand-in host tools. Appends the call to $STANDIN_CALLS (the
# tool's name, then each argument, separated by tabs) and fails when the tool
# is named in $STANDIN_FAIL, alone or as name:first-argument.
name=$(basename "$0")
samples="$(dirname "$0")/../../fixtures/mount"
if [ -n "$STANDIN_CALLS" ]; then
    {
        printf '%s' "$name"
        for arg in "$@"; do printf '\t%s' "$arg"; done
        printf '\n'
    } >>"$STANDIN_CALLS"
fi
for failing in $STANDIN_FAIL; do
    if [ "$failing" = "$name" ] || [ "$failing" = "$name:$1" ]; then
        echo "$name: failing as the test asked" >&2
        exit 1
    fi
done
