#!/usr/bin/env bash
# Style and static checks on our own C++ sources; fails on any finding.
#   clang-format: the layout of .clang-format
#   clang-tidy:   the checks of .clang-tidy
#   clazy:        Qt-specific checks (signals, containers, QString use)
# Expects the packages that scripts/check.sh installs (clang-format,
# clang-tidy, clazy) and a configured build in build/ (scripts/setup.sh).
# The fuzz target builds only with clang, in build-fuzz/ (scripts/fuzz.sh);
# its compile database there is used for fuzz/ when it exists.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VIDEO_HID_BUILD_DIR:-$root/build}
fuzz_build=${VIDEO_HID_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=$(nproc)
cd "$root"

# Our sources are what the source folders hold, found the same way in a
# clone, in an unpacked archive and before a new file is added to git.
# Names go through NUL-separated lists, so blanks in them do no harm.
mapfile -d '' -t sources < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if ((${#sources[@]} == 0)); then
    echo "style: no sources found under $root" >&2
    exit 1
fi

echo "== clang-format: ${#sources[@]} files =="
clang-format --dry-run --Werror "${sources[@]}" </dev/null

# The compile database, with the generated headers the sources include.
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null

# check DATABASE FOLDER...: clang-tidy and clazy on each translation unit of
# ours in FOLDER..., through the compile database in DATABASE.
clazy_checks=level0,level1,no-non-pod-global-static
headers='/(src|tests|bench|fuzz)/[^/]*\.h$' # as in .clang-tidy
failed=0
check() {
    local db=$1 folder source units=()
    shift
    for source in "${sources[@]}"; do
        for folder in "$@"; do
            [[ $source == "$folder"/*.cpp ]] && units+=("$root/$source")
        done
    done
    if ((${#units[@]} == 0)); then
        echo "style: no translation units in $*" >&2
        failed=1
        return
    fi
    echo "== clang-tidy: ${#units[@]} files in $* =="
    printf '%s\0' "${units[@]}" |
        xargs -0 -P"$jobs" -n1 clang-tidy -p "$db" --quiet >"$db/clang-tidy.log" 2>&1 || {
        grep -E 'warning:|error:' "$db/clang-tidy.log" || cat "$db/clang-tidy.log"
        failed=1
    }
    echo "== clazy: ${#units[@]} files in $* =="
    printf '%s\0' "${units[@]}" |
        xargs -0 -P"$jobs" -n1 clazy-standalone -p "$db" -checks="$clazy_checks" \
            -header-filter="$headers" >"$db/clazy.log" 2>&1 || failed=1
    if grep -E 'warning:|error:|Skipping' "$db/clazy.log"; then
        failed=1
    fi
}

check "$build" src tests bench
if [ -f "$fuzz_build/compile_commands.json" ]; then
    check "$fuzz_build" fuzz
else
    echo "== clang-tidy, clazy: fuzz/ left out: no compile database in $fuzz_build (scripts/fuzz.sh) =="
fi
[ "$failed" -eq 0 ] || exit 1
echo "style: clean"
