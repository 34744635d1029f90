# Cross build for the vehicles' ARM64 boards: Debian's cross compiler
# (crossbuild-essential-arm64) against a sysroot, a folder holding the
# target's headers and libraries unpacked from Debian's own arm64 packages
# (`scripts/debian-cache sysroot arm64` makes it and prints its path):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake \
#         -DVA_SYSROOT="$(scripts/debian-cache sysroot arm64)"
#
# Nothing of the target is installed into this system, so the arm64 build has
# every library of the host's (GStreamer's development packages included),
# whatever the host's own packages are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's name of the architecture, for the package (packaging/CMakeLists.txt).
set(VA_DEB_ARCHITECTURE arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The sysroot: from -DVA_SYSROOT, else the environment; try_compile projects
# get it passed on.
if(NOT VA_SYSROOT AND DEFINED ENV{VA_SYSROOT})
  set(VA_SYSROOT "$ENV{VA_SYSROOT}")
endif()
if(NOT VA_SYSROOT OR NOT EXISTS "${VA_SYSROOT}/usr/include/stdio.h")
  message(FATAL_ERROR "VA_SYSROOT must name the arm64 sysroot (scripts/debian-cache sysroot arm64 prints it); "
                      "got '${VA_SYSROOT}'")
endif()
set(VA_SYSROOT "${VA_SYSROOT}" CACHE PATH "Folder of the target's headers and libraries (scripts/debian-cache)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VA_SYSROOT)
set(CMAKE_SYSROOT "${VA_SYSROOT}")

# The compiler's own C and C++ libraries (libc6-dev-arm64-cross, its
# libstdc++) are the same versions as the sysroot's; everything else comes
# from the sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers for the target only: the sysroot's .pc files, their
# paths prefixed with the sysroot.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VA_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${VA_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${VA_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under user-mode emulation, explicitly (binfmt_misc is not
# needed): -L makes the sysroot the root the target's dynamic loader and every
# file it opens are looked up in first, so the tests load the sysroot's
# libraries and GStreamer plugins. GStreamer scans its plugins in its own
# process: its scanner helper is an arm64 program, which the emulated
# process cannot start without binfmt_misc.
set(CMAKE_CROSSCOMPILING_EMULATOR env GST_REGISTRY_FORK=no qemu-aarch64-static -L "${VA_SYSROOT}")
