# Cross-builds for macOS with Zig's C++ compiler (tools/setup-zig installs
# it), which carries macOS's own libc headers and links against its
# libSystem; nothing of the build machine's own headers is looked for:
#   cmake -S . -B build-macos -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
#     -DQUORVEL_ZIG="$(tools/setup-zig)" -DQUORVEL_MACOS_ARCH=aarch64
# QUORVEL_MACOS_ARCH is aarch64 (Apple silicon) or x86_64.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVEL_MACOS_ARCH})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_ZIG QUORVEL_MACOS_ARCH)
if(NOT QUORVEL_ZIG OR NOT QUORVEL_MACOS_ARCH MATCHES "^(aarch64|x86_64)$")
  message(FATAL_ERROR "cmake/zig-macos.cmake needs -DQUORVEL_ZIG=<zig program> and "
    "-DQUORVEL_MACOS_ARCH=aarch64|x86_64")
endif()
set(CMAKE_CXX_COMPILER ${QUORVEL_ZIG} c++ -target ${QUORVEL_MACOS_ARCH}-macos)
get_filename_component(zig_home ${QUORVEL_ZIG} DIRECTORY)
set(CMAKE_FIND_ROOT_PATH ${zig_home}/lib/libc/include/any-macos-any)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Zig's driver refuses the -Wl,-v with which CMake probes a compiler's ABI,
# so the probe cannot say what both targets are: 64-bit.
set(CMAKE_SIZEOF_VOID_P 8)
