# An installation as an administrator lays it out: the filter library (or
# the DLL) and, beside it, the option file, the three bodies the filter reads
# at startup and a registry file that points the filter at that directory.
# `cmake --install BUILD --prefix DIR` gives DIR/kestrano.dll (or
# libkestrano.so), DIR/kestrano.ini, DIR/x.gif, DIR/x.htm, DIR/t.htm,
# DIR/kestrano.reg and an empty DIR/logs/.
install(TARGETS kestrano LIBRARY DESTINATION . RUNTIME DESTINATION .)
install(FILES demo/kestrano.ini demo/x.gif demo/x.htm demo/t.htm DESTINATION .)
if(KESTRANO_TOOLS)
  install(TARGETS kestrano-try kestrano-report RUNTIME DESTINATION tools)
  if(TARGET kestrano-host)
    install(TARGETS kestrano-host RUNTIME DESTINATION tools)
  endif()
endif()
install(DIRECTORY DESTINATION logs)
# The registry file names the installation directory as it is when it is
# installed; regedit or `reg import` reads it on Windows, the POSIX backend
# reads it from KESTRANO_REGISTRY. On Windows IIS writes its own version
# value, so the file carries only the filter's key; elsewhere it supplies the
# version too (5: one process writes the log).
install(CODE "set(KESTRANO_INSTALL_PLATFORM ${KESTRANO_PLATFORM})")
install(CODE [[
  set(dir "${CMAKE_INSTALL_PREFIX}")
  set(version "")
  if(CMAKE_HOST_WIN32 OR "${KESTRANO_INSTALL_PLATFORM}" STREQUAL "win32")
    string(REPLACE "/" "\\\\" dir "${dir}")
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
]])
