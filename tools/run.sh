#!/usr/bin/env bash
# The main job: builds the product, lays out a machine root, installs the build into it and
# reports what is installed and runnable there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/deps.sh"
"$top/tools/build.sh" "$top/build"
root=${WINLAYER_ROOT:-$top/build/machine}
export WINLAYER_ROOT=$root
"$top/build/tools/winroot" create
"$top/build/tools/winroot" install "$top/build/bin"
"$top/build/tools/winroot" report
