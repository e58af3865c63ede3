# kestrano_library(NAME SOURCES a.cc b.cc DEPS lib1 lib2)
# One static library per subsystem; its folder is the include root for "folder/header.h".
function(kestrano_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kestrano_test(NAME SOURCES a_test.cc DEPS lib LABEL unit|e2e)
# Tests run with the project root as working directory; each test makes its own temporary
# directory for files. They find the fixtures (tests/fixtures), the independent readers
# (tests/tools) and the storage library's checker (ndxcheck_tool) through the definitions below.
function(kestrano_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KESTRANO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KESTRANO_FIXTURE_DIR="${KESTRANO_FIXTURE_DIR}"
    KESTRANO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KESTRANO_NDXCHECK_TOOL="${CMAKE_BINARY_DIR}/ndxcheck_tool")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kestrano_fuzz_target(NAME SOURCES a.cc b.cc DEPS lib1 lib2)
# A libFuzzer target, built only with -DKESTRANO_FUZZ=ON and clang (CC=clang CXX=clang++; a
# warning elsewhere): the sources named are compiled into it with the fuzzer's coverage and
# the sanitizers, the libraries linked as they are. scripts/test.sh runs each briefly.
function(kestrano_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KESTRANO_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "KESTRANO_FUZZ needs clang (CC=clang CXX=clang++); ${name} not built")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  endif()
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
