# An installation as an administrator lays it out, in one directory: the
# filter library (or the DLL), the tools, the option file (the production
# one of packaging/, not the demo's), the three bodies the filter reads at
# startup and, on Windows, the install scripts and INSTALL.txt.
#
# Component `filter` is what goes to a server, and all that the release
# package holds (cmake/package.cmake). Component `local` adds what belongs
# to one machine: a registry file that points the filter at the directory
# and an empty logs/. `cmake --install BUILD --prefix DIR` installs both;
# `--strip` strips the programs as the package does.
set(KESTRANO_WINDOWS_DIR "C:\\Program Files\\Kestrano" CACHE STRING
    "The installation directory that the Windows registry file names when the install prefix is no Windows path")

install(TARGETS kestrano LIBRARY DESTINATION . COMPONENT filter RUNTIME DESTINATION . COMPONENT filter)
install(FILES packaging/kestrano.ini demo/x.gif demo/x.htm demo/t.htm DESTINATION . COMPONENT filter)
if(KESTRANO_TOOLS)
  install(TARGETS kestrano-try kestrano-report RUNTIME DESTINATION . COMPONENT filter)
  if(TARGET kestrano-host)
    install(TARGETS kestrano-host RUNTIME DESTINATION . COMPONENT filter)
  endif()
endif()
if(WIN32)
  # The scripts learn the package's architecture and version when they are
  # made, so that the 64-bit package's script knows it holds the x64 DLL.
  foreach(script install.ps1 uninstall.ps1)
    configure_file(packaging/${script} ${KESTRANO_GENERATED}/${script} @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${KESTRANO_GENERATED}/${script} DESTINATION . COMPONENT filter)
  endforeach()
  configure_file(packaging/INSTALL.txt ${KESTRANO_GENERATED}/INSTALL.txt @ONLY NEWLINE_STYLE CRLF)
else()
  configure_file(packaging/INSTALL-linux.txt ${KESTRANO_GENERATED}/INSTALL.txt @ONLY)
endif()
install(FILES ${KESTRANO_GENERATED}/INSTALL.txt DESTINATION . COMPONENT filter)

install(DIRECTORY DESTINATION logs COMPONENT local)
# The registry file names the installation directory; regedit or `reg
# import` reads it on Windows, the POSIX backend reads it from
# KESTRANO_REGISTRY. A Windows build installed on this machine names the
# prefix when it is a Windows path (C:/...), else KESTRANO_WINDOWS_DIR, where
# the files are to go on the server: a path without a drive would send the
# filter to whatever drive the worker's current directory is on. On Windows
# IIS writes its own version value, so the file carries only the filter's
# key; elsewhere it supplies the version too (5: one process writes the log).
install(CODE "set(KESTRANO_INSTALL_PLATFORM ${KESTRANO_PLATFORM})
set(KESTRANO_INSTALL_WINDOWS_DIR [==[${KESTRANO_WINDOWS_DIR}]==])" COMPONENT local)
install(CODE [[
  set(dir "${CMAKE_INSTALL_PREFIX}")
  set(version "")
  if(CMAKE_HOST_WIN32 OR "${KESTRANO_INSTALL_PLATFORM}" STREQUAL "win32")
    if(NOT dir MATCHES "^[A-Za-z]:[/\\\\]" AND NOT dir MATCHES "^[/\\\\][/\\\\]")
      set(dir "${KESTRANO_INSTALL_WINDOWS_DIR}")
      message(STATUS "kestrano.reg names ${dir}: copy the files there (the prefix is no Windows path; KESTRANO_WINDOWS_DIR chooses another)")
    endif()
    string(REGEX REPLACE "[/\\\\]+$" "" dir "${dir}")
    string(REPLACE "/" "\\" dir "${dir}")
    string(REPLACE "\\" "\\\\" dir "${dir}")
    set(sep "\\\\")
  else()
    set(sep "/")
    set(version "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\r\n\"MajorVersion\"=dword:00000005\r\n\r\n")
  endif()
  file(WRITE "${CMAKE_INSTALL_PREFIX}/kestrano.reg"
    "Windows Registry Editor Version 5.00\r\n\r\n${version}"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]\r\n"
    "\"inidir\"=\"${dir}\"\r\n"
    "\"logpath\"=\"${dir}${sep}logs${sep}\"\r\n")
]] COMPONENT local)
