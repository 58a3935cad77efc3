# The version of this build, for the programs (kestrano_version.h) and for
# the Windows resources (a VERSIONINFO block in each DLL and program).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KESTRANO_ARCH_NAME win32)
else()
  set(KESTRANO_ARCH_NAME win64)
endif()
if(NOT WIN32)
  set(KESTRANO_ARCH_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(KESTRANO_GENERATED ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrano_version.h.in ${KESTRANO_GENERATED}/kestrano_version.h @ONLY)
add_library(kestrano_version INTERFACE)
target_include_directories(kestrano_version INTERFACE ${KESTRANO_GENERATED})

# kestrano_version_info(TARGET FILE DESCRIPTION): on Windows, the target
# carries a VERSIONINFO resource naming FILE, DESCRIPTION and the version,
# which Explorer shows in the file's properties.
function(kestrano_version_info target file description)
  target_link_libraries(${target} PRIVATE kestrano_version)
  if(NOT WIN32)
    return()
  endif()
  set(KESTRANO_RC_FILE ${file})
  set(KESTRANO_RC_DESCRIPTION ${description})
  if(file MATCHES "\\.dll$")
    set(KESTRANO_RC_FILETYPE VFT_DLL)
  else()
    set(KESTRANO_RC_FILETYPE VFT_APP)
  endif()
  set(rc ${KESTRANO_GENERATED}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
