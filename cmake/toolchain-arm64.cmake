# Cross build for the vehicles' ARM64 boards on a Debian machine with
# crossbuild-essential-arm64 and the :arm64 multiarch development packages
# (dpkg --add-architecture arm64; scripts/setup --cross arm64 installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's name of the architecture, for the package (packaging/CMakeLists.txt).
set(VA_DEB_ARCHITECTURE arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the target's headers and libraries live beside the host's, in
# /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target: its .pc files only (the host's
# pkg-config reads them; they name multiarch paths).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under user-mode emulation; -L names the root of the target's
# dynamic loader and libraries where binfmt_misc does not run aarch64 binaries
# by itself. That is the multiarch root "/" (libc6:arm64 beside the libraries
# the binaries link), not the cross compiler's /usr/aarch64-linux-gnu: its C
# library is an older build than the :arm64 packages, and threaded tests hang
# on the mix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /)
