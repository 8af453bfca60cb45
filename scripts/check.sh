#!/usr/bin/env bash
# Hardening checks, run by CI after the test suite (scripts/setup.sh test):
#
#   1. the whole test suite built with AddressSanitizer and
#      UndefinedBehaviorSanitizer (clang), with GStreamer's plugins installed,
#      any report fails;
#   2. the HID reader's tests built with ThreadSanitizer (clang), any report
#      fails;
#   3. the Windows-only code of src/platform.cpp compiled with the mingw-w64
#      cross compiler into a GUI-subsystem executable with the icon resource
#      (nothing is run);
#   4. the fuzzer (scripts/fuzz.sh) and the style checks (scripts/style.sh).
#
#   bash scripts/check.sh
#
# Installs what it needs with apt-get (through sudo when not root). The build
# trees build-asan/, build-tsan/ and build-mingw/ sit beside build/ and are
# reused, so a second run only rebuilds what changed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source scripts/lib.sh # install_missing

jobs=$(nproc)
supp=$root/tests/sanitizers
timings=()
step_name=
step_start=

step() {
    end_step
    step_name=$1
    step_start=$SECONDS
    echo
    echo "== $step_name =="
}

end_step() {
    [ -n "$step_name" ] || return 0
    timings+=("$(printf '%5ds  %s' $((SECONDS - step_start)) "$step_name")")
    step_name=
}

# The verdict and the time of each step, also when a step failed.
finish() {
    local status=$?
    end_step
    echo
    if [ "$status" -eq 0 ]; then
        echo "== check.sh: all checks passed =="
    else
        echo "== check.sh: FAILED in the last step below (exit status $status) =="
    fi
    printf '%s\n' "${timings[@]}"
}
trap finish EXIT

# Fails unless the sanitizer's runtime is linked into the executable, so that
# a clean run cannot come from a tree built without it.
require_runtime() {
    local binary=$1 symbol=$2
    if ! nm "$binary" | grep " [TtWw] $symbol\$" >/dev/null; then
        echo "$binary: built without $symbol" >&2
        exit 1
    fi
}

step "setup"
bash scripts/setup.sh
extra_packages=(
    clang libclang-rt-14-dev      # the sanitizers' and libFuzzer's runtimes
    llvm-14                       # llvm-symbolizer: suppressions match symbolized frames
    g++-mingw-w64-x86-64          # the Windows cross compiler
    binutils-mingw-w64-x86-64     # its windres and objdump
    clang-format clang-tidy clazy # scripts/style.sh
    # GStreamer's plugins, as on a desktop: OpenCV hands the files that FFmpeg
    # cannot open on to its GStreamer back end, which then loads them into
    # the tests. scripts/setup.sh does not install them, so its run shows the
    # other case.
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)
install_missing "${extra_packages[@]}"
symbolizer=external_symbolizer_path=/usr/lib/llvm-14/bin/llvm-symbolizer
# The sanitizers split their options at blanks and colons, except inside quotes.
lsan_supp="'$supp/lsan.supp'"
tsan_supp="'$supp/tsan.supp'"

# --- 1. AddressSanitizer and UndefinedBehaviorSanitizer ----------------------
# CMake passes CMAKE_CXX_FLAGS to the link step too, so compile and link use
# the same flags. Debug keeps the assertions of Qt's inline code.
step "sanitizers: address,undefined"
asan_build=$root/build-asan
asan_flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root" -B "$asan_build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$asan_flags" >/dev/null
cmake --build "$asan_build" -j"$jobs"
require_runtime "$asan_build/tests/tst_main" __asan_init
require_runtime "$asan_build/tests/tst_main" __ubsan_handle_add_overflow_abort
(
    export ASAN_OPTIONS=$symbolizer:halt_on_error=1:abort_on_error=0:print_stacktrace=1:detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
    export LSAN_OPTIONS=suppressions=$lsan_supp:print_suppressions=1
    export UBSAN_OPTIONS=$symbolizer:halt_on_error=1:print_stacktrace=1
    ctest --test-dir "$asan_build" --output-on-failure -j"$jobs"
)

# --- 2. ThreadSanitizer ------------------------------------------------------
# Only tst_hid_reader_thread runs here, three times, since a race shows only
# when the threads meet. tst_main cannot run under TSan on Debian 12:
# - its start-up test launches the program through QProcess, which Qt 6.4
#   does with clone(CLONE_VM | CLONE_VFORK); clang 14's TSan runtime aborts
#   on it (CHECK failed in ForkAfter), GCC 12's stops checking the main
#   thread and dies at the next thread start;
# - Debian's Qt is not built with TSan, so the orderings it makes inside
#   libQt6Core (QThread::wait() on a reader that has already ended, queued
#   signals) are invisible, and TSan reports them against our own code,
#   which tsan.supp may not hide.
step "sanitizers: thread"
tsan_build=$root/build-tsan
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S "$root" -B "$tsan_build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$tsan_flags" >/dev/null
cmake --build "$tsan_build" -j"$jobs" --target tst_hid_reader_thread
require_runtime "$tsan_build/tests/tst_hid_reader_thread" __tsan_init
(
    export TSAN_OPTIONS=$symbolizer:halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$tsan_supp:print_suppressions=1
    ctest --test-dir "$tsan_build" --output-on-failure -R '^tst_hid_reader_thread$' \
        --repeat until-fail:3
)

# --- 3. The Windows-only code, cross-compiled --------------------------------
# src/platform.cpp has no Qt on purpose, so it builds alone. A probe program
# calls it; linked as a GUI-subsystem executable with the program's icon
# resource, as the Windows build of video_hid is.
step "windows: mingw-w64"
mingw_build=$root/build-mingw
mkdir -p "$mingw_build"
cat >"$mingw_build/probe.cpp" <<'EOF'
// Calls the platform layer the way main() does on Windows.
#include "platform.h"

int main()
{
    platform::bind_missing_standard_streams();
    platform::ignore_closed_pipes();
    platform::write_line("video_hid platform probe");
    return platform::application_icon_resource() == nullptr ? 0 : 1;
}
EOF
mingw_flags=(-std=c++17 -Wall -Wextra -Wpedantic -Werror -I"$root/src")
x86_64-w64-mingw32-g++ "${mingw_flags[@]}" -c src/platform.cpp -o "$mingw_build/platform.o"
x86_64-w64-mingw32-g++ "${mingw_flags[@]}" -c "$mingw_build/probe.cpp" -o "$mingw_build/probe.o"
x86_64-w64-mingw32-windres -I resources -O coff resources/video_hid.rc -o "$mingw_build/video_hid_rc.o"
rm -f "$mingw_build/platform_probe.exe"
x86_64-w64-mingw32-g++ -mwindows "$mingw_build/probe.o" "$mingw_build/platform.o" \
    "$mingw_build/video_hid_rc.o" -o "$mingw_build/platform_probe.exe"
exe=$mingw_build/platform_probe.exe
x86_64-w64-mingw32-objdump -p "$exe" | grep 'Subsystem.*(Windows GUI)' >/dev/null ||
    { echo "$exe: not a Windows GUI executable" >&2; exit 1; }
x86_64-w64-mingw32-windres -J coff -O rc -i "$exe" | grep '"IDI_ICON1".*RT_GROUP_ICON' >/dev/null ||
    { echo "$exe: no IDI_ICON1 icon resource" >&2; exit 1; }
echo "$exe: Windows GUI executable with the IDI_ICON1 icon"

# --- 4. Fuzzing and style ----------------------------------------------------
# The libFuzzer target on the switch reports.
step "fuzz"
bash scripts/fuzz.sh

# clang-format, clang-tidy and clazy on our sources (the fuzz target's
# through the compile database that the fuzz step left).
step "style"
bash scripts/style.sh

