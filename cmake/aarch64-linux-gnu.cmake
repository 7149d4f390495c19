# Cross build for 64-bit ARM Linux (Debian's aarch64-linux-gnu compiler from
# crossbuild-essential-arm64) against the arm64 root that
# `scripts/install-deps --arch arm64` unpacks. Programs built here run on
# this machine through qemu-user with that root as their library prefix, so
# ctest, test discovery and scripts/run work in the tree as on an ARM box.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(DEFINED ENV{QV_ARM64_ROOT})
  set(QV_ARM64_ROOT $ENV{QV_ARM64_ROOT})
else()
  set(QV_ARM64_ROOT /opt/quilvar-arm64-root)
endif()
if(NOT EXISTS ${QV_ARM64_ROOT}/.quilvar-packages)
  message(FATAL_ERROR "No arm64 root at ${QV_ARM64_ROOT}: run scripts/install-deps --arch arm64")
endif()

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT ${QV_ARM64_ROOT})
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and package files from the root only; programs (the
# build's own tools) from this machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the root's .pc files and puts the root before their paths.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
  "${QV_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QV_ARM64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QV_ARM64_ROOT})

# Qt's code generators (moc, uic, rcc) must run here: they come from the
# machine's own Qt, of the same version as the root's.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# Qt finds its plugins (a Qt program loads its platform plugin at start,
# even to list its tests) from where it finds itself, which under the
# emulator misses the root: the guest is told where they are.
find_program(QV_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_QEMU_AARCH64} -L ${QV_ARM64_ROOT}
  -E QT_PLUGIN_PATH=/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/qt6/plugins)
