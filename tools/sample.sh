#!/usr/bin/env bash
# Installs what is missing, builds the tool and runs its main job on the sample
# plugin kept in the repository, with the playback check.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/tools/install-deps.sh"
bash "$here/tools/build.sh" build/release -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF
exec "$here/build/release/zorv_plugin_check" "$here/examples/sample" --prehrat "$@"
