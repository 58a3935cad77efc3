# What both mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR
# (x86_64 or i686) and includes this file.
# The posix thread flavour of the compiler gives the C++ runtime its threads
# and mutexes; the DLL links that runtime statically, so it imports only
# system libraries.
set(CMAKE_SYSTEM_NAME Windows)
set(KESTRANO_MINGW_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KESTRANO_MINGW_TRIPLE}-gcc-posix ${KESTRANO_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KESTRANO_MINGW_TRIPLE}-g++-posix ${KESTRANO_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KESTRANO_MINGW_TRIPLE}-windres REQUIRED)
find_program(KESTRANO_OBJDUMP NAMES ${KESTRANO_MINGW_TRIPLE}-objdump)
# The message compiler: the event log texts of the DLL.
find_program(KESTRANO_WINDMC NAMES ${KESTRANO_MINGW_TRIPLE}-windmc REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRANO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on this machine under Wine.
find_program(KESTRANO_WINE NAMES wine)
if(KESTRANO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRANO_WINE})
endif()
