#!/usr/bin/env bash
# scripts/setup run a second time with nothing changed neither configures nor
# builds again: its one line says where it built, and neither the cache nor
# any library or program of the build folder is newer than before it. The
# first run makes the folder as set-up leaves it (nothing to do, where the
# tests were built just before).
#   test_setup_noop.sh BUILD_FOLDER
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1
export VARNEX_BUILD_DIR=$build
unset VARNEX_CMAKE_ARGS

"$top/scripts/setup" 2>&1
stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
# Whole seconds apart, for file systems whose times have no finer grain.
sleep 1
touch "$stamp"
second=$("$top/scripts/setup" 2>&1)
if [ "$second" != "setup: built into $build/" ]; then
    printf 'the second run said:\n%s\n' "$second" >&2
    exit 1
fi
newer=$(find "$build/CMakeCache.txt" "$build/lib" "$build/bin" -newer "$stamp" \
             \( -type f -o -type l \) -print)
if [ -n "$newer" ]; then
    printf 'the second run made again:\n%s\n' "$newer" >&2
    exit 1
fi
