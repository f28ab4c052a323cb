#!/usr/bin/env bash
# Configures and builds one build folder: tools/build.sh <folder> [cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
# Hold back new compile jobs while the machine is already busy (several builds
# may share it), so that parallel builds do not starve each other.
cmake --build "$here/$dir" -j "$(nproc)" -- -l "$(( $(nproc) + 2 ))"
