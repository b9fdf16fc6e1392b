#!/usr/bin/env bash
# The tool-only build: configured without GoogleTest or Google Benchmark, it
# builds and runs kickstage.
#   tool_only_build.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
rm -rf "$build"
generator=$(command -v ninja >/dev/null && echo Ninja || echo "Unix Makefiles")
cmake -S "$src" -B "$build" -G "$generator" -DKICKSTAGE_TOOL_ONLY=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  >"$build.log" 2>&1 || { tail -20 "$build.log"; exit 1; }
cmake --build "$build" --target kickstage -j "${KICKSTAGE_JOBS:-4}" >>"$build.log" 2>&1 || { tail -20 "$build.log"; exit 1; }
"$build/tools/kickstage" --version
"$build/tools/kickstage" pack --help | grep -q -- '--kernel'
rm -rf "$build" "$build.log"
echo "ok   tool-only build"
