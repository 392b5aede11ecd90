# Cross build for 32-bit ARMv7 boards (Debian armhf) with Debian's cross
# compilers and the libraries installed as :armhf (scripts/cross.sh).
set(VELMAROND_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VELMAROND_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
