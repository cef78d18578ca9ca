# Sourced by the stand-in host tools. Records the call (../record_call.sh)
# and fails when the tool is named in $STANDIN_FAIL, alone or as
# name:first-argument.
name=$(basename "$0")
samples="$(dirname "$0")/../../fixtures/mount"
. "$(dirname "$0")/../record_call.sh"
for failing in $STANDIN_FAIL; do
    if [ "$failing" = "$name" ] || [ "$failing" = "$name:$1" ]; then
        echo "$name: failing as the test asked" >&2
        exit 1
    fi
done
