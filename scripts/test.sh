#!/usr/bin/env bash
# Installs what the build needs (Debian packages, only when missing), builds everything
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test, the cross
# build of the Windows kernel image and its checks among them.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
           g++-mingw-w64-x86-64 mingw-w64-x86-64-dev; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${need[@]}"
fi

jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
