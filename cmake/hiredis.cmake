# hiredis, the Redis client of src/store/, as a static library of this build
# (native and both mingw-w64 cross-builds alike). Its sources come from
# Debian's trixie source package, unpacked outside the tree by
# scripts/fetch-hiredis, which scripts/setup runs. Configuring only looks for
# that tree (fetch-hiredis --locate) and never fetches: a build that reaches
# the network on its own is a build that breaks where there is none.
#
# hiredis is compiled without our warning flags and -Werror: it is not our
# code to keep warning-clean. The sanitizer and other non-warning options of
# the directory stay, so an instrumented build instruments hiredis too.
set(KESTRANO_HIREDIS_SOURCE_DIR "" CACHE PATH "Unpacked hiredis 1.2.0 sources (empty: the tree scripts/setup unpacked)")
if(NOT KESTRANO_HIREDIS_SOURCE_DIR)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-hiredis --locate
    OUTPUT_VARIABLE _kestrano_hiredis_dir
    ERROR_VARIABLE _kestrano_hiredis_error
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _kestrano_hiredis_rc)
  if(NOT _kestrano_hiredis_rc EQUAL 0 OR NOT EXISTS ${_kestrano_hiredis_dir}/hiredis.c)
    message(FATAL_ERROR "hiredis: the sources are not unpacked (${_kestrano_hiredis_error}). "
                        "Run scripts/setup, which fetches them, or set KESTRANO_HIREDIS_SOURCE_DIR.")
  endif()
  set(KESTRANO_HIREDIS_SOURCE_DIR ${_kestrano_hiredis_dir} CACHE PATH "Unpacked hiredis 1.2.0 sources" FORCE)
endif()
message(STATUS "hiredis sources: ${KESTRANO_HIREDIS_SOURCE_DIR}")

add_library(kestrano_hiredis STATIC
  ${KESTRANO_HIREDIS_SOURCE_DIR}/alloc.c
  ${KESTRANO_HIREDIS_SOURCE_DIR}/async.c
  ${KESTRANO_HIREDIS_SOURCE_DIR}/hiredis.c
  ${KESTRANO_HIREDIS_SOURCE_DIR}/net.c
  ${KESTRANO_HIREDIS_SOURCE_DIR}/read.c
  ${KESTRANO_HIREDIS_SOURCE_DIR}/sds.c
  ${KESTRANO_HIREDIS_SOURCE_DIR}/sockcompat.c)
set_target_properties(kestrano_hiredis PROPERTIES C_STANDARD 99 C_EXTENSIONS ON C_VISIBILITY_PRESET hidden)

# Our warnings reach only our own targets (kestrano_warnings); hiredis is
# built quiet.
target_compile_options(kestrano_hiredis PRIVATE -w)

# The headers as <hiredis/hiredis.h>, through a directory of our own that
# points at the unpacked tree, and marked as system headers so that our
# warnings do not reach into them from our sources either.
set(_kestrano_hiredis_include ${CMAKE_BINARY_DIR}/third_party/hiredis-include)
file(MAKE_DIRECTORY ${_kestrano_hiredis_include})
file(REMOVE ${_kestrano_hiredis_include}/hiredis)
file(CREATE_LINK ${KESTRANO_HIREDIS_SOURCE_DIR} ${_kestrano_hiredis_include}/hiredis SYMBOLIC)
target_include_directories(kestrano_hiredis PRIVATE ${KESTRANO_HIREDIS_SOURCE_DIR})
target_include_directories(kestrano_hiredis SYSTEM INTERFACE ${_kestrano_hiredis_include})
if(WIN32)
  target_compile_definitions(kestrano_hiredis PRIVATE WIN32_LEAN_AND_MEAN _CRT_SECURE_NO_WARNINGS)
  target_link_libraries(kestrano_hiredis PUBLIC ws2_32)
endif()
