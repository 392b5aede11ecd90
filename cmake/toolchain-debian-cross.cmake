# What the board toolchain files share: Debian's cross compilers for
# VELMAROND_CROSS_TRIPLET, the board's libraries from the multiarch folders
# (/usr/lib/<triplet>), and qemu-user to run the board's programs here (the
# tests, through ctest). qemu runs without -L or QEMU_LD_PREFIX: the dynamic
# loader and the C library then both come from libc6:<arch>, which has to be
# the case for threads to work under emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VELMAROND_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELMAROND_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VELMAROND_CROSS_TRIPLET})
find_program(VELMAROND_CROSS_EMULATOR ${VELMAROND_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMAROND_CROSS_EMULATOR})

# pkg-config (FindOpenSSL, FindSQLite3 hints) reads the board's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VELMAROND_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
