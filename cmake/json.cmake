# nlohmann/json for the tools (kestrano-try, kestrano-report): KESTRANO_JSON
# names the target to link. The library is headers only, so the build
# machine's copy serves the cross-builds too. A cross-build never takes the
# package as found: once the copy below has found the build machine's, its
# directory is cached and would be found again.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3 QUIET)
endif()
set(KESTRANO_JSON nlohmann_json::nlohmann_json)
if(NOT nlohmann_json_FOUND AND CMAKE_CROSSCOMPILING)
  # Only the library's own directory is copied in: the build machine's
  # include directory as a whole would shadow the target's headers.
  find_package(nlohmann_json 3 REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  get_target_property(json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  file(COPY ${json_include}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/json-include)
  add_library(kestrano_json INTERFACE)
  target_include_directories(kestrano_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/json-include)
  set(KESTRANO_JSON kestrano_json)
elseif(NOT nlohmann_json_FOUND)
  find_package(nlohmann_json 3 REQUIRED)
endif()
