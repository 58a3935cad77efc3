# Each fuzz target, built with the ordinary compiler and flags of this build
# (plain, ASan/UBSan, TSan) around a small replay main instead of libFuzzer,
# runs its saved corpus under fuzz/corpus/<target>/ as a CTest test.
# Included from tests/CMakeLists.txt.
set(KESTRANO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTRANO_FUZZ_REPLAYED fuzz_option_file fuzz_request)
if(NOT WIN32)
  list(APPEND KESTRANO_FUZZ_REPLAYED fuzz_registry)  # the registry file exists on POSIX only
endif()
foreach(target ${KESTRANO_FUZZ_REPLAYED})
  add_executable(${target}_replay ${KESTRANO_FUZZ_DIR}/${target}.cc ${KESTRANO_FUZZ_DIR}/replay_main.cc)
  target_include_directories(${target}_replay PRIVATE ${KESTRANO_FUZZ_DIR})
  target_link_libraries(${target}_replay PRIVATE kestrano_test_support kestrano_core)
  add_test(NAME ${target}_corpus COMMAND ${target}_replay ${KESTRANO_FUZZ_DIR}/corpus/${target})
  set_tests_properties(${target}_corpus PROPERTIES LABELS fuzz-corpus TIMEOUT 600)
endforeach()
