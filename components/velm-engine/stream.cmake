add_library(velm-engine-stream STATIC
  src/speech_gate.cpp
  src/stream_pump.cpp
  src/stream_task.cpp
)
target_include_directories(velm-engine-stream PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_options(velm-engine-stream PRIVATE ${velm_warnings})
target_link_libraries(velm-engine-stream PUBLIC velm-engine-segments)

# Test doubles for the stream and whole-engine tests: a scripted provider
# and one side's stream records with their far ends.
if(VELM_BUILD_TESTS OR VELM_BUILD_BENCH)
  add_library(velm-engine-test-support STATIC tests/support/scripted_provider.cpp)
  target_include_directories(velm-engine-test-support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
  target_compile_options(velm-engine-test-support PRIVATE ${velm_warnings})
  target_link_libraries(velm-engine-test-support PUBLIC velm-engine-segments)
endif()

velm_add_test(velm-engine-stream-tests TSAN
  SOURCES tests/stream_pump_test.cpp tests/stream_task_test.cpp
  LIBS velm-engine-stream velm-engine-test-support)
if(TARGET velm-engine-stream-tests AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
endif()

velm_add_bench(velm-engine-pump-bench
  SOURCES bench/pump_bench.cpp
  LIBS velm-engine-stream velm-engine-test-support)
if(TARGET velm-engine-pump-bench AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
endif()
