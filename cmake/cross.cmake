# What every cross toolchain file shares: the GNU cross compilers named
# toolchain_prefix, and Debian's cross libraries in /usr/toolchain_prefix. The
# file that includes this one sets CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR
# and toolchain_prefix.
set(CMAKE_C_COMPILER ${toolchain_prefix}-gcc)
set(CMAKE_CXX_COMPILER ${toolchain_prefix}-g++)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(CMAKE_RC_COMPILER ${toolchain_prefix}-windres)
endif()

# Libraries and headers come from the cross toolchain, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
