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

# zv_asio_frame_files(FILE ...)
#   g++ 12 takes an Asio coroutine frame, made and freed by Asio's own operators, for a
#   mismatched new and delete (a known false positive): off in the files where it arises.
function(zv_asio_frame_files)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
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

# zv_fuzzer(NAME BINARY FILE SOURCES ... [PLAIN ...] [FLAGS ...] [LIBS ...])
#   A libFuzzer binary built with clang beside the g++ build. SOURCES (paths from the checkout
#   root) get coverage and the address and undefined-behaviour checks, PLAIN only the address
#   checks. Builds with ALL as target NAME; the path of the binary FILE lands in NAME_BINARY in the
#   caller's scope, empty when there is no clang (then nothing is built).
find_program(ZV_CLANGXX NAMES clang++-14 clang++)
function(zv_fuzzer name)
  cmake_parse_arguments(A "" "BINARY" "SOURCES;PLAIN;FLAGS;LIBS" ${ARGN})
  set(${name}_BINARY "" PARENT_SCOPE)
  if(NOT ZV_CLANGXX)
    message(STATUS "clang++ not found: the fuzz target ${name} is not built")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  get_directory_property(defs COMPILE_DEFINITIONS)
  set(flags -std=c++2b -O1 -g -fno-omit-frame-pointer -Wno-unused-command-line-argument
            -I${CMAKE_SOURCE_DIR}/lib/http/fuzz/compat -I${CMAKE_SOURCE_DIR} ${A_FLAGS})
  foreach(d IN LISTS defs)
    list(APPEND flags -D${d})
  endforeach()
  # clang 14 cannot emit the function-type check inside coroutines with coverage on.
  set(instrumented -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined)
  set(objects)
  foreach(src IN LISTS A_SOURCES A_PLAIN)
    string(REPLACE "/" "_" obj ${src})
    set(obj ${dir}/${obj}.o)
    if(src IN_LIST A_PLAIN)
      set(san -fsanitize=address)
    else()
      set(san ${instrumented})
    endif()
    add_custom_command(OUTPUT ${obj}
                       COMMAND ${ZV_CLANGXX} ${flags} ${san} -MD -MF ${obj}.d -c ${CMAKE_SOURCE_DIR}/${src} -o ${obj}
                       DEPFILE ${obj}.d
                       DEPENDS ${CMAKE_SOURCE_DIR}/${src}
                       COMMENT "clang (fuzz) ${src}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(binary ${dir}/${A_BINARY})
  add_custom_command(OUTPUT ${binary}
                     COMMAND ${ZV_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} -o ${binary} ${A_LIBS}
                     DEPENDS ${objects}
                     COMMENT "link ${A_BINARY}" VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${binary})
  set(${name}_BINARY ${binary} PARENT_SCOPE)
endfunction()
