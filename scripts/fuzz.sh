#!/usr/bin/env bash
# Fuzzes the main window's handling of switch reports: builds the libFuzzer
# target fuzz_hid_reports with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, writes a small seed corpus there
# and runs a bounded number of inputs. Fails on any crash or finding.
#
#   bash scripts/fuzz.sh
#   FUZZ_RUNS=2000000 FUZZ_SEED=7 bash scripts/fuzz.sh
#
# Expects the packages of scripts/setup.sh (Qt, OpenCV, hidapi, CMake); installs
# clang and its runtime libraries (libFuzzer, the sanitizers) when missing.
#
# The seed fixes libFuzzer's own choices, but two runs may still differ a
# little: comparisons of heap pointers in the instrumented code feed addresses
# into its dictionary.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VIDEO_HID_FUZZ_BUILD_DIR:-$root/build-fuzz}
runs=${FUZZ_RUNS:-250000}
seed=${FUZZ_SEED:-1}

source "$root/scripts/lib.sh" # install_missing

install_missing clang libclang-rt-14-dev

# The whole tree is instrumented, so the fuzzer sees the coverage of our code
# (less the reader thread's poll loop: see the ignore list); undefined
# behaviour aborts like any other finding. The build hands CMAKE_CXX_FLAGS to
# a shell, so the ignore list's path is quoted for it.
ignorelist=$root/fuzz/coverage_ignorelist.txt
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
sanitize+=" -fno-omit-frame-pointer '-fsanitize-coverage-ignorelist=${ignorelist//\'/\'\\\'\'}'"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=$sanitize" \
    -DVIDEO_HID_BUILD_TESTS=ON -DVIDEO_HID_BUILD_FUZZER=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target fuzz_hid_reports -j"$(nproc)"

# Seeds: each report is a length byte L and then 1 + L % 64 bytes.
seeds=$build/fuzz-seeds
corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
rm -rf "$seeds" "$corpus" "$artifacts"
mkdir -p "$seeds" "$corpus" "$artifacts"

seed_file() {   # seed_file NAME HEX-BYTES...
    local name=$1 out='' byte
    shift
    for byte in "$@"; do out+="\\x$byte"; done
    printf '%b' "$out" >"$seeds/$name"
}
ff58=$(printf 'ff %.0s' {1..58})
seed_file valid_6_bytes        05 7e 5a 21 02 0d 0a
seed_file valid_64_bytes       3f 7e 5a 21 02 0d 0a $ff58
seed_file too_short            04 7e 5a 21 02 0d
seed_file one_byte             00 7e
seed_file wrong_footer         05 7e 5a 21 02 0d 0b
seed_file footer_reversed      05 7e 5a 21 02 0a 0d
seed_file wrong_header         05 7f 5a 21 02 0d 0b
seed_file wrong_second_header  05 7e 5b 21 02 0d 0a
seed_file valid_behind_a_byte  06 00 7e 5a 21 02 0d 0a
seed_file switches_1_to_5      05 7e 5a 21 01 0d 0a 05 7e 5a 21 02 0d 0a 05 7e 5a 21 03 0d 0a \
                               05 7e 5a 21 04 0d 0a 05 7e 5a 21 05 0d 0a 05 7e 5a 00 03 0d 0a
seed_file ignored_switches     05 7e 5a 21 00 0d 0a 05 7e 5a 21 06 0d 0a 05 7e 5a 21 08 0d 0a \
                               05 7e 5a 21 31 0d 0a 05 7e 5a 21 87 0d 0a 05 7e 5a 21 ff 0d 0a
seed_file switch_7_sequence    05 7e 5a 21 01 0d 0a 05 7e 5a 21 07 0d 0a 05 7e 5a 21 01 0d 0a \
                               05 7e 5a 00 01 0d 0a 05 7e 5a 21 07 0d 0a 05 7e 5a 00 01 0d 0a

# The window lives for the whole process by design, and Qt and fontconfig keep
# caches until exit: leak checking would report those, not faults of ours.
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}print_stacktrace=1

# -reload=0: nothing else writes to the corpus folder, so it need not be
# re-read on a clock.
log=$build/fuzz.log
echo "Fuzzing $runs inputs (seed $seed); log in $log"
status=0
"$build/fuzz/fuzz_hid_reports" -runs="$runs" -seed="$seed" \
    -max_len=2048 -reload=0 -print_final_stats=1 -detect_leaks=0 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?

findings=$(find "$artifacts" -type f | wc -l)
executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ] || [ -z "$executed" ]; then
    tail -n 60 "$log"
    echo "fuzz: FAILED (exit status $status, $findings finding(s) in $artifacts)" >&2
    exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || true
grep '^stat::' "$log"
echo "fuzz: OK, $executed executions"
