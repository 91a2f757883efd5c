add_library(velm-engine-segments STATIC
  src/live_segments.cpp
  src/glossary.cpp
  src/recorder.cpp
)
target_include_directories(velm-engine-segments PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_options(velm-engine-segments PRIVATE ${velm_warnings})
target_link_libraries(velm-engine-segments
  PUBLIC velm::shared-types velm::velm-runtime velm::velm-store velm::velm-audio velm::velm-providers
  PRIVATE ICU::uc)

velm_add_test(velm-engine-segments-tests
  SOURCES
    tests/live_segments_test.cpp
    tests/glossary_test.cpp
    tests/recorder_test.cpp
  LIBS velm-engine-segments
)
