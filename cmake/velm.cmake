# Build helpers shared by every component.

set(velm_warnings -Wall -Wextra -Wpedantic)
# GCC 12 reports Asio's coroutine frame allocator as a mismatched new/delete
# pair (a known false positive of its coroutine lowering).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND velm_warnings -Wno-mismatched-new-delete)
endif()

# A unity build includes each source into a generated file, so GCC takes the
# source for a header and warns of every type from its anonymous namespace
# held in a coroutine's frame; compiled alone, the same source is clean.
if(CMAKE_UNITY_BUILD)
  list(APPEND velm_warnings -Wno-subobject-linkage)
endif()

if(VELM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELM_SANITIZE STREQUAL "thread")
  # GCC 12 warns about the fences Asio uses; ThreadSanitizer handles them.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(VELM_SANITIZE)
  message(FATAL_ERROR "VELM_SANITIZE must be empty, address or thread")
endif()
if(VELM_SANITIZE)
  # Each test program carries its own instrumented copy of Beast and Asio, so
  # the test builds run to many gigabytes, more than a CI machine may have
  # free. Compressed debug sections and position-dependent test programs,
  # which need no table of run-time relocations, halve them. The linker
  # compresses them once per program: compressing every object as well
  # would add a tenth to each compile.
  add_link_options(-gz -no-pie)
  # Each of those programs is large, and mold links them faster than ld.
  find_program(VELM_MOLD mold)
  if(VELM_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# In the sanitizer builds, test code (test programs, their loopback servers
# and fakes, fuzz harnesses) is compiled without optimisation: it is over
# half of those builds' compile time and little of their tests' running
# time, which is spent in the libraries.
set(velm_test_code_options)
if(VELM_SANITIZE)
  set(velm_test_code_options -O0)
endif()

# The build of scripts/fuzz instruments the code for the fuzz driver's
# coverage map, so that inputs reaching new code are kept and mutated further.
option(VELM_FUZZ_COVERAGE "Instrument the code for coverage-guided fuzzing" OFF)
if(VELM_FUZZ_COVERAGE)
  add_compile_options(-fsanitize-coverage=trace-pc)
endif()

# velm_component(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per component, with its public headers in include/.
function(velm_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${velm_warnings})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
  add_library(velm::${name} ALIAS ${name})
endfunction()

# velm_unity_apart(<source>...)
# Sources a unity build (the test configurations of scripts/test) compiles
# on their own: each defines, in its anonymous namespace, a name that a
# sibling source of its target defines too.
function(velm_unity_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# velm_add_test(<name> SOURCES ... LIBS ... [TSAN] [ALONE])
# A GoogleTest binary registered with CTest. TSAN marks tests that the
# ThreadSanitizer pass of scripts/test also runs (label "tsan"; the others
# are labelled "unit"). The sanitizer pass of scripts/test runs both. ALONE
# runs each of its tests with no other test beside it: tests of the whole
# program, whose windows, web processes and sound server would otherwise
# share a small machine with the rest and miss their real-time cues.
function(velm_add_test name)
  if(NOT VELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "TSAN;ALONE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${velm_warnings} ${velm_test_code_options})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # One label per test: a list would not survive the discovery script.
  set(label unit)
  if(ARG_TSAN)
    set(label tsan)
    set_property(GLOBAL APPEND PROPERTY VELM_TSAN_TESTS ${name})
  endif()
  set(properties LABELS ${label})
  if(ARG_ALONE)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# velm_add_bench(<name> SOURCES ... LIBS ...)
# A Google Benchmark binary; scripts/bench runs every one of them.
function(velm_add_bench name)
  if(NOT VELM_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${velm_warnings})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# velm_add_fuzz(<reader> SOURCES ... LIBS ... [INCLUDES ...] CORPUS <dir>)
# A fuzz harness (a file defining LLVMFuzzerTestOneInput) linked with the
# project's fuzz driver as <reader>_fuzz; INCLUDES adds private include
# folders (a component's src/ for its internal headers). CTest replays every
# file of the corpus (label "unit"); scripts/fuzz <reader> <seconds>
# mutates it.
function(velm_add_fuzz name)
  if(NOT VELM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "velm_add_fuzz(${name}): CORPUS is required")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(${name}_fuzz ${ARG_SOURCES})
  target_compile_options(${name}_fuzz PRIVATE ${velm_warnings} ${velm_test_code_options})
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS} velm-fuzz-driver)
  target_include_directories(${name}_fuzz PRIVATE ${ARG_INCLUDES})
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz.${name} COMMAND ${name}_fuzz ${corpus})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS unit)
  # Where scripts/fuzz finds the corpus of this reader.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${corpus}\n")
endfunction()
