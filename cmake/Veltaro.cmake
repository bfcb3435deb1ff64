# Project-wide compile settings and the helpers every library uses.

add_library(veltaro_warnings INTERFACE)
target_compile_options(veltaro_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VELTARO_WERROR)
  target_compile_options(veltaro_warnings INTERFACE -Werror)
endif()

# The hardening Debian builds its own packages with: checked buffer functions
# (they need the optimiser), a stack protector, and relocations made read-only
# before the program runs.
if(NOT VELTARO_SANITIZE AND NOT VELTARO_FUZZ)
  add_compile_options(-fstack-protector-strong
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# Test code (the suites and their fixtures) is built for debugging: -Og
# compiles it in about half the time -O2 takes, and still lets the checked
# buffer functions work. The code under test keeps the build's optimisation.
# A benchmark build keeps it for the fixtures too, since the benchmarks time
# the window through them.
add_library(veltaro_test_code INTERFACE)
if(NOT VELTARO_BENCH)
  target_compile_options(veltaro_test_code INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og>)
endif()

if(VELTARO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELTARO_FUZZ)
  # Every library gets coverage instrumentation so the fuzzers can steer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# veltaro_library(<target>
#     [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# A library lives in the current source folder: public headers under
# include/, sources under src/ (any depth), tests as tests/*_test.cpp.
# All tests of one library build into <target>_tests; each test case is
# registered with CTest on its own, so every case runs in a fresh process.
function(veltaro_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    return()  # nothing written yet
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}
    PUBLIC ${ARG_PUBLIC_DEPS}
    PRIVATE veltaro_warnings ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  if(VELTARO_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${name}_tests PRIVATE
        ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS} veltaro_test_support
        veltaro_warnings veltaro_test_code GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 120)
    endif()
  endif()
endfunction()

# veltaro_fuzz_target(<name> <source> LIBS ...): a libFuzzer binary.
function(veltaro_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} veltaro_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
