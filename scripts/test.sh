#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only when missing), builds everything
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test, the cross
# build of the Windows kernel image and its checks among them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
install_missing "${OLMARDC_BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev \
    libexpat1-dev g++-mingw-w64-x86-64 mingw-w64-x86-64-dev python3 python3-jsonschema

jobs=${OLMARDC_JOBS:-$(nproc)}
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
