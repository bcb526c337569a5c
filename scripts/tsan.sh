#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only when missing), builds everything
# with ThreadSanitizer (the tsan preset) and runs the tests labelled "concurrency" under it.
# Kept apart from scripts/test.sh: the instrumented build is a second full build.
# Arguments go to ctest (for example -R ServiceChannelTest, or --repeat until-fail:20).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
install_missing "${OLMARDC_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev \
    python3

jobs=${OLMARDC_JOBS:-$(nproc)}
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" "$@"
