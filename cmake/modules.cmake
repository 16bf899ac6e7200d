# vorta_platform_sources(<list var>): keeps the files of this platform. A name ending in
# "_windows" (before .cpp, or before _test.cpp) is built for Windows only; "_linux" and "_posix"
# for the other platforms only.
function(vorta_platform_sources var)
  set(srcs ${${var}})
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX ".*_(linux|posix)(_test)?\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX ".*_windows(_test)?\\.cpp$")
  endif()
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()

# vorta_batched(<target>): with VORTA_UNITY_BUILD, the target's sources are compiled a batch at a
# time (one compiler run over several files), which parses the shared headers (Asio, the JSON
# library, GoogleTest) once per batch instead of once per file. A whole build takes about half
# the time; a one-file change rebuilds its batch. Names in a file's anonymous namespace are seen
# by the files after it in the batch, so they must differ within a module.
function(vorta_batched target)
  if(VORTA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORTA_UNITY_BATCH_SIZE})
  endif()
endfunction()

# vorta_module(<name> [DEPS <targets>...] [SEPARATE <files>...]): the static library vorta_<name>
# from the .cpp files of the calling folder. Headers are included as "<module>/<file>.h" from
# src/. SEPARATE files are compiled on their own in a batched build: the heavy ones (a batch
# would wait on them) and those whose headers clash with the others'.
set(VORTA_MODULES "" CACHE INTERNAL "")
function(vorta_module name)
  cmake_parse_arguments(M "" "" "DEPS;SEPARATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX ".*/main\\.cpp$")
  vorta_platform_sources(srcs)
  add_library(vorta_${name} STATIC ${srcs})
  vorta_batched(vorta_${name})
  foreach(f ${M_SEPARATE})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_include_directories(vorta_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(vorta_${name} PUBLIC ${M_DEPS} Threads::Threads)
  set(VORTA_MODULES ${VORTA_MODULES} vorta_${name} CACHE INTERNAL "")
endfunction()

# Unit test sources are compiled without optimisation: the code under test keeps the build's
# level, and the tests' own code (mostly GoogleTest and GoogleMock templates) builds in about half
# the time. They share one precompiled header, built once by unit_pch; a header is used only
# under the macros it was built with, and -pthread (which some libraries' flags bring in) defines
# one, so every test is compiled with it.
# clang checks the headers by content, not by time, so a header rebuilt by a compiler cache or a
# checkout that only touched the files is still used.
set(VORTA_UNIT_TEST_OPTIONS -O0 -pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND VORTA_UNIT_TEST_OPTIONS -fpch-validate-input-files-content)
endif()
function(vorta_unit_test_pch)
  add_library(unit_pch STATIC ${CMAKE_SOURCE_DIR}/tests/unit/common/pch.cpp)
  target_link_libraries(unit_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(unit_pch PRIVATE ${VORTA_UNIT_TEST_OPTIONS})
  target_precompile_headers(unit_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/common/pch.h)
endfunction()

# vorta_unit_test(<module>): the test executable unit_<module> from tests/unit/<module>/*.cpp,
# linked with vorta_<module> (or the whole core when no such module exists) and gmock_main.
function(vorta_unit_test mod)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/${mod}/*.cpp)
  vorta_platform_sources(srcs)
  if(NOT srcs)
    return()
  endif()
  add_executable(unit_${mod} ${srcs} ${VORTA_WIN_RESOURCES})
  vorta_batched(unit_${mod})
  target_include_directories(unit_${mod} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  if(TARGET vorta_${mod})
    target_link_libraries(unit_${mod} PRIVATE vorta_${mod})
  else()
    target_link_libraries(unit_${mod} PRIVATE vorta_core)
  endif()
  target_link_libraries(unit_${mod} PRIVATE GTest::gmock_main GTest::gmock)
  target_compile_options(unit_${mod} PRIVATE ${VORTA_UNIT_TEST_OPTIONS})
  target_precompile_headers(unit_${mod} REUSE_FROM unit_pch)
  if(NOT CMAKE_CROSSCOMPILING)
    # A cross-built test runs on its own platform (scripts/run-windows-tests.sh under Wine).
    gtest_discover_tests(unit_${mod} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# Benchmarks: every bench/<name>/ with a CMakeLists.txt, built only with -DVORTA_BUILD_BENCH=ON
# (they link module libraries by name, which CMake resolves once all modules are defined).
option(VORTA_BUILD_BENCH "Build the benchmarks under bench/" OFF)
if(VORTA_BUILD_BENCH)
  file(GLOB vorta_bench_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/bench/*)
  list(SORT vorta_bench_dirs)
  foreach(dir ${vorta_bench_dirs})
    if(EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endif()
