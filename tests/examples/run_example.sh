#!/usr/bin/env bash
# run_example.sh SECONDS PROGRAM [ARGS...]: runs one of the README's programs under the test X
# server for SECONDS, then sends SIGTERM, which SDL turns into a quit event. Passes when the
# program was still running then and returned 0 after its own shut-down (a slow start-up, such
# as pipelines compiled on a software device under the sanitizers, gets three minutes more).
set -uo pipefail
seconds=$1
shift
# The drivers keep allocations until exit that LeakSanitizer cannot name in a program without
# the test suppressions; the test programs check the library's own leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
unset SDL_VIDEODRIVER
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no X display"; exit 77; }
start=$(date +%s)
timeout --preserve-status -k 180 "$seconds" "$@"
status=$?
elapsed=$(($(date +%s) - start))
if [ "$elapsed" -lt "$seconds" ]; then
    echo "FAIL: $* ended by itself after ${elapsed}s with status $status"
    exit 1
fi
[ "$status" -eq 0 ] || { echo "FAIL: $* returned $status after the quit request"; exit 1; }
echo "$* ran ${seconds}s and quit cleanly"
