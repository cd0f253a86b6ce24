# Shared build rules: one static library per subsystem group, its tests and benchmarks beside it.

add_library(ledgrove_warnings INTERFACE)
target_compile_options(ledgrove_warnings INTERFACE
  -Wall -Wextra -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2 -Wundef
  # GCC 12 reports false positives (std::variant members, std::string copies) once it inlines
  # at -O2 and above; the sanitizer build keeps the warning.
  $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds>
  # libstdc++ 12's std::stable_sort calls its own get_temporary_buffer, deprecated in C++17; Clang
  # reports that inside the library header at every instantiation. GCC builds keep the warning.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>
  $<$<BOOL:${LEDGROVE_WERROR}>:-Werror>)

if(LEDGROVE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LEDGROVE_FUZZ)
  # Coverage feedback for libFuzzer in every library; only the fuzz targets link its main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# ledgrove_library(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
# Builds src/*.cpp into the static library ledgrove_<name>, public headers under include/.
# tests/support/*.cpp are built once into ledgrove_<name>_test_support; each tests/*_test.cpp
# becomes a test program linking it; bench/*.cpp one benchmark program.
function(ledgrove_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  set(target ledgrove_${name})
  add_library(${target} STATIC ${sources})
  add_library(ledgrove::${name} ALIAS ${target})
  target_include_directories(${target}
    PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
    PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ledgrove_warnings)

  if(LEDGROVE_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    # What every test program of the library builds on: the library, its internal headers, the
    # test framework and the shared fixtures, compiled once for all of them.
    set(support_target ledgrove_${name}_test_support)
    file(GLOB_RECURSE support CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp")
    if(support)
      add_library(${support_target} STATIC ${support})
      target_link_libraries(${support_target} PRIVATE ledgrove_warnings)
      set(scope PUBLIC)
    else()
      add_library(${support_target} INTERFACE)
      set(scope INTERFACE)
    endif()
    target_include_directories(${support_target} ${scope} "${CMAKE_CURRENT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    target_compile_definitions(${support_target} ${scope} LEDGROVE_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    target_link_libraries(${support_target} ${scope} ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock)

    # One test program per tests/<area>_test.cpp, so that each area builds and runs on its own.
    foreach(test_source IN LISTS tests)
      get_filename_component(stem "${test_source}" NAME_WE)
      set(test_target ${name}_${stem})
      add_executable(${test_target} ${test_source})
      target_link_libraries(${test_target} PRIVATE ${support_target} ledgrove_warnings GTest::gtest_main)
      gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endforeach()
    # tests/timeouts.cmake, where there is one, is read by CTest after the discovered tests and
    # gives the few whose work outlasts 300 s on a loaded machine a limit of their own.
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests/timeouts.cmake")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
        "${PROJECT_SOURCE_DIR}/cmake/LedgroveLongTests.cmake" "${CMAKE_CURRENT_SOURCE_DIR}/tests/timeouts.cmake")
    endif()
  endif()

  if(LEDGROVE_BENCHMARKS)
    file(GLOB_RECURSE benches CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
    if(benches)
      add_executable(${name}_bench ${benches})
      target_include_directories(${name}_bench PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
      target_link_libraries(${name}_bench PRIVATE ${target} ledgrove_warnings benchmark::benchmark benchmark::benchmark_main)
    endif()
  endif()
endfunction()

# ledgrove_program(<name> SOURCES <files>... [DEPS <targets>...])
# One executable named <name> (the file name the other program looks for), built with the
# project's warnings over the given libraries.
function(ledgrove_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ledgrove_warnings)
endfunction()
