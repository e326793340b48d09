# Cross build for 64-bit Arm Linux (aarch64) on a Debian x86-64 host:
#   cmake -S . -B build-arm64 -G Ninja --toolchain cmake/aarch64-linux-gnu.cmake
# (scripts/test --arch arm64 does this and runs the tests). Needs Debian's cross compilers and the
# arm64 builds of the libraries through multiarch (scripts/setup --arch arm64): they sit in
# /usr/lib/aarch64-linux-gnu beside the host's, and the headers under /usr/include are shared.
# The code generators (capnp, idlc, node) are the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and CMake packages of the target only; programs (capnp, idlc, node, python3) of the
# host. Headers come from /usr/include either way: the arm64 and host packages install the
# same ones there.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config (Cap'n Proto's CMake package finds its libraries through it) reads the arm64 .pc
# files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Tests and build-time steps that run a target program go through qemu's user-mode emulator.
# The programs load the system's arm64 loader and C library (libc6:arm64, through multiarch),
# which belong together. No -L prefix: with -L /usr/aarch64-linux-gnu qemu takes the cross
# toolchain's loader (libc6-arm64-cross, another glibc build) but the system's libc.so.6, and
# that pair disagrees on the loader's shared data: the first pthread_create of a program
# walked a corrupt thread-stack list forever.
find_program(ORVANE_QEMU_AARCH64 qemu-aarch64-static qemu-aarch64)
if(ORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_QEMU_AARCH64})
endif()
