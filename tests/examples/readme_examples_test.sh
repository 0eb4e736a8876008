#!/usr/bin/env bash
# readme_examples_test.sh README EXAMPLE...: each example's code block in the README (the block
# after the line "<!-- examples/NAME.cpp -->") is the example file, line for line.
set -uo pipefail
readme=$1
shift
status=0
for example in "$@"; do
    name="examples/$(basename "$example")"
    block=$(awk -v marker="<!-- $name -->" '
        $0 == marker { found = 1; next }
        found == 1 && /^```/ { found = 2; next }
        found == 2 && /^```/ { exit }
        found == 2 { print }' "$readme")
    if [ -z "$block" ]; then
        echo "FAIL: the README has no code block for $name"
        status=1
    elif ! diff -u "$example" <(printf '%s\n' "$block") >/dev/null; then
        echo "FAIL: the README's $name differs from the file:"
        diff -u "$example" <(printf '%s\n' "$block")
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "the README shows the examples as they are"
exit "$status"
