# The "speaker-labels" thread of a session.
add_library(velm-engine-speakers STATIC
  src/speakers.cpp
)
target_include_directories(velm-engine-speakers PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_options(velm-engine-speakers PRIVATE ${velm_warnings})
target_link_libraries(velm-engine-speakers PUBLIC velm-engine-segments velm::velm-speaker)

velm_add_test(velm-engine-speakers-tests TSAN
  SOURCES tests/speakers_test.cpp
  LIBS velm-engine-speakers
)
if(TARGET velm-engine-speakers-tests)
  target_include_directories(velm-engine-speakers-tests PRIVATE
    ${PROJECT_SOURCE_DIR}/components/velm-speaker/tests)
endif()
