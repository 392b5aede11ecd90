# Cross build for 64-bit ARMv8 boards (Debian arm64) with Debian's cross
# compilers and the libraries installed as :arm64 (scripts/cross.sh).
set(VELMAROND_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELMAROND_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
