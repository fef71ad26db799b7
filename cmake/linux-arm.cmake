# Cross-builds the Linux program for every 32-bit ARM: ARMv5TE code with the
# soft-float calling convention (Debian's armel), which ARMv5, ARMv6 and ARMv7
# processors all run. Linked statically, it runs on a hard-float system too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv5te)
set(toolchain_prefix arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
