# The release package: `cmake --build BUILD --target package` writes
# kestrano-VERSION-win64.zip or -win32.zip from the Windows presets and
# kestrano-VERSION-linux-ARCH.tar.gz from the Linux ones, each holding the
# `filter` component of cmake/install.cmake in one top directory, programs
# stripped. Nothing of the build machine goes in: no registry file, no
# paths of this tree.
set(CPACK_PACKAGE_NAME kestrano)
set(CPACK_PACKAGE_VENDOR Kestrano)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kestrano-${PROJECT_VERSION}-${KESTRANO_ARCH_NAME})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};kestrano;filter;/")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackConfig.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceConfig.cmake)
include(CPack)
