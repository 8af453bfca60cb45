#!/usr/bin/env bash
# Sets up a Debian 12 machine for video_hid, builds it, then starts the program
# or runs its tests.
#
#   scripts/setup.sh run    install, build, start the program
#   scripts/setup.sh test   install, build, run the test suite
#   scripts/setup.sh        install and build only
set -euo pipefail

mode=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VIDEO_HID_BUILD_DIR:-$root/build}

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev # Qt, with its xcb and offscreen platforms
    libopencv-dev            # OpenCV with its CMake package; FFmpeg comes with videoio
    libhidapi-dev
    fonts-ipafont-gothic     # the program's Japanese texts
)

source "$root/scripts/lib.sh" # install_missing

install_missing "${packages[@]}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"

case $mode in
build) ;;
run)
    exec "$build/src/video_hid"
    ;;
test)
    # The tests choose their platform themselves (tests/test_environment.h).
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
    ;;
*)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
