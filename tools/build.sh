#!/usr/bin/env bash
# Configures and builds one build folder: tools/build.sh <folder> [cmake options...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
cmake -S "$here" -B "$here/$dir" -G Ninja "$@" >/dev/null
# Hold back new compile jobs only while the machine is busy well beyond its
# cores (several builds may share it): the build's own jobs keep the load near
# the core count, and a tighter bound would throttle a build on a machine of
# its own.
cmake --build "$here/$dir" -j "$(nproc)" -- -l "$(( $(nproc) * 2 ))"
