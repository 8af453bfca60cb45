#!/usr/bin/env bash
# Style and static checks on our own C++ sources; fails on any finding.
#   clang-format: the layout of .clang-format
#   clang-tidy:   the checks of .clang-tidy
#   clazy:        Qt-specific checks (signals, containers, QString use)
# Expects the packages that scripts/check.sh installs (clang-format,
# clang-tidy, clazy) and a configured build in build/ (scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VIDEO_HID_BUILD_DIR:-$root/build}
cd "$root"

mapfile -t sources < <(git ls-files '*.cpp' '*.h')

echo "== clang-format =="
clang-format --dry-run --Werror "${sources[@]}"

# The compile database, with the generated headers the sources include.
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# Translation units of our own; moc's and uic's output is left out.
units="^$root/(src|tests|bench|fuzz)/[^/]*\.cpp\$"

echo "== clang-tidy =="
run-clang-tidy -p "$build" -quiet -j"$(nproc)" "$units" >"$build/clang-tidy.log" 2>&1 || {
    grep -E 'warning:|error:' "$build/clang-tidy.log" || cat "$build/clang-tidy.log"
    exit 1
}

echo "== clazy =="
clazy_checks=level0,level1,no-non-pod-global-static
mapfile -t units_list < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
clazy_log="$build/clazy.log"
printf '%s\n' "${units_list[@]}" |
    xargs -P"$(nproc)" -n1 clazy-standalone -p "$build" -checks="$clazy_checks" \
        -header-filter="^$root/(src|tests|bench|fuzz)/" >"$clazy_log" 2>&1
if grep -E 'warning:|error:' "$clazy_log"; then
    exit 1
fi
echo "style: clean"
