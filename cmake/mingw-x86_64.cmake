# Cross-builds the Windows filter with mingw-w64 for 64-bit (x64) application pools.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
