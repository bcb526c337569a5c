#!/usr/bin/env bash
# Cross-builds the Windows kernel images and olmardc-svc.exe in a build directory of their
# own and checks them with pe_check: the kernel images against the allow-list of imports, the
# program against the list of system modules it may import from. Exits 77 (CTest: skipped) only when the
# cross compiler is not installed.
# Usage: check_windows_image.sh CMAKE SOURCE_DIR BUILD_DIR PE_CHECK ALLOW_LIST
set -euo pipefail
cmake=$1 source=$2 build=$3 pe_check=$4 allow_list=$5

if ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1; then
    echo "SKIPPED: the cross compiler x86_64-w64-mingw32-g++ is not installed, so the Windows"
    echo "kernel image was neither built nor checked. Install it with:"
    echo "  apt-get install g++-mingw-w64-x86-64 mingw-w64-x86-64-dev"
    exit 77
fi

"$cmake" -S "$source" -B "$build" --toolchain "$source/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DOLMARDC_WARNINGS_AS_ERRORS=ON >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
"$cmake" --build "$build" -j 2

# A global object with a constructor links, but nothing would ever run the constructor.
# objects.a holds exactly the objects linked into each image.
for objects in "$build"/CMakeFiles/*.dir/objects.a; do
    with_constructors=$(x86_64-w64-mingw32-objdump -h "$objects" |
        awk '/file format/ { member = $1 } /[.](ctors|init_array)/ { print member }')
    if [ -n "$with_constructors" ]; then
        echo "global objects with constructors, which never run in a kernel image, in:"
        echo "$with_constructors"
        exit 1
    fi
done
"$pe_check" "$allow_list" "$build/olmardc.sys" "$build/supplement_probe.sys"
"$pe_check" --program "$source/windows/allowed_program_dlls.txt" \
    "$build/tools/olmardc-svc/olmardc-svc.exe"

# On x86-64 the kit's calling-convention annotations (NTAPI on every routine the kernel calls
# back) change nothing, so a missing one passes unseen above. Parsed for the 32-bit kit, where
# NTAPI is __stdcall, a routine whose convention differs from its prototype's is a type error.
# Only those diagnostics count: the image itself is x86-64 only.
mismatches=$(
    for file in "$source"/{driver,diag,hub,usb,service,enforce}/*.cpp; do
        x86_64-w64-mingw32-g++ @"$build/CMakeFiles/olmardc.dir/includes_CXX.rsp" -m32 \
            -std=c++17 -ffreestanding -fno-exceptions -fno-rtti -Wno-multichar -fpermissive \
            -fsyntax-only "$file" 2>&1 | grep -F "stdcall" || true
    done
)
if [ -n "$mismatches" ]; then
    echo "routines whose calling convention differs from the kit's prototype:"
    echo "$mismatches"
    exit 1
fi
