# Cross-builds the Linux program for 32-bit PCs (Debian's i386): i686 code,
# which every PC processor from the Pentium Pro and Pentium II on runs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(toolchain_prefix i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
