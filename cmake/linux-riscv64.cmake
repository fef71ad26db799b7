# Cross-builds the Linux program for 64-bit RISC-V boards (Debian's riscv64,
# RV64GC).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(toolchain_prefix riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
