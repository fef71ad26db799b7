# Cross-builds the Linux program for Debian's armhf: ARMv7 and later, with the
# hard-float calling convention that armhf's C library uses.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7)
set(toolchain_prefix arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
