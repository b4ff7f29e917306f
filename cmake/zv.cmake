# zv_library(NAME SOURCES ... [DEPS ...] [PCH ...])
#   A static library target zv_NAME (alias zv::NAME) whose public include root is the
#   repository root, so headers are included as "lib/http/router.hpp" or "src/db/pool.hpp".
function(zv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(zv_${name} STATIC ${A_SOURCES})
  add_library(zv::${name} ALIAS zv_${name})
  target_include_directories(zv_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(zv_${name} PUBLIC ${A_DEPS})
  if(A_PCH)
    target_precompile_headers(zv_${name} PRIVATE ${A_PCH})
  endif()
endfunction()

# zv_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest executable registered with ctest; tests are discovered when ctest runs,
#   so building never executes test binaries.
function(zv_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find their fixtures through ZV_SOURCE_DIR (the checkout root).
  target_compile_definitions(${name} PRIVATE ZV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(A_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${A_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

# zv_bench(NAME SOURCES ... [DEPS ...]) — Google Benchmark executables, built by `make bench`.
function(zv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()
