# Cross-builds the Windows filter with mingw-w64 for 32-bit (x86) application pools.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
