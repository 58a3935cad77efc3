# Fails when a file under src/ includes a header of a layer it must not use.
# Run as a step of the build (cmake -P, with SRC set to the src directory and
# STAMP to the file it writes on success), so that an include pointing the
# wrong way fails the build before anything is compiled.
#
# The layers, each allowed to use the ones listed after it:
#   frame    everything below
#   inspect  config log store host platform base
#   store    platform base
#   config   store platform base
#   log      platform base
#   host     base            (the host's records and the one request it presents)
#   platform base
#   base
cmake_minimum_required(VERSION 3.20)

set(uses_base base)
set(uses_platform platform base)
set(uses_host host base)
set(uses_config config store platform base)
set(uses_log log platform base)
set(uses_store store platform base)
set(uses_inspect inspect config log store host platform base)
set(uses_frame frame inspect config log store host platform base)

# A file's layer is its top folder.
function(layer_of path out)
  set(layer unknown)
  if(path MATCHES "^([a-z]+)/")
    # The match is read only here: the condition's own text is expanded
    # before the match is made.
    if(DEFINED uses_${CMAKE_MATCH_1})
      set(layer ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cc)
set(errors "")
foreach(source ${sources})
  layer_of(${source} from)
  if(from STREQUAL "unknown")
    string(APPEND errors "  ${source}: in no layer\n")
    continue()
  endif()
  file(STRINGS ${SRC}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    layer_of(${header} to)
    list(FIND uses_${from} ${to} allowed)
    if(allowed EQUAL -1)
      string(APPEND errors "  ${source} (${from}) includes ${header} (${to})\n")
    endif()
    # The seam that bends the platform (a settable clock, sinks, injected
    # faults) is for tests and tools; the filter's own code never reaches it.
    if(header STREQUAL "platform/seam.h" AND NOT from STREQUAL "platform")
      string(APPEND errors "  ${source} (${from}) includes ${header}, the seam for tests and tools\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Includes that point the wrong way between the layers:\n${errors}")
endif()
file(WRITE ${STAMP} "layers checked\n")
