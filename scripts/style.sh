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
cd "$root"

mapfile -t sources < <(git ls-files '*.cpp' '*.h')

echo "== clang-format =="
clang-format --dry-run --Werror "${sources[@]}"

# The compile database, with the generated headers the sources include.
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

fuzz_build=${VIDEO_HID_FUZZ_BUILD_DIR:-$root/build-fuzz}
# Translation units of our own per compile database; moc's and uic's output
# is left out.
checks=("$build" "^$root/(src|tests|bench)/[^/]*\.cpp\$")
if [ -f "$fuzz_build/compile_commands.json" ]; then
    checks+=("$fuzz_build" "^$root/fuzz/[^/]*\.cpp\$")
fi

clazy_checks=level0,level1,no-non-pod-global-static
failed=0
for ((i = 0; i < ${#checks[@]}; i += 2)); do
    db=${checks[i]} units=${checks[i + 1]}
    echo "== clang-tidy: $units =="
    run-clang-tidy -p "$db" -quiet -j"$(nproc)" "$units" >"$db/clang-tidy.log" 2>&1 || {
        grep -E 'warning:|error:' "$db/clang-tidy.log" || cat "$db/clang-tidy.log"
        failed=1
    }
    echo "== clazy: $units =="
    git ls-files '*.cpp' | sed "s|^|$root/|" | grep -E "$units" |
        xargs -P"$(nproc)" -n1 clazy-standalone -p "$db" -checks="$clazy_checks" \
            -header-filter="^$root/(src|tests|bench|fuzz)/" >"$db/clazy.log" 2>&1 || failed=1
    if grep -E 'warning:|error:|Skipping' "$db/clazy.log"; then
        failed=1
    fi
done
[ "$failed" -eq 0 ] || exit 1
echo "style: clean"
