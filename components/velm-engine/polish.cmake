# The polish task: closed translations rewritten through a chat-completions
# endpoint.
find_package(Boost 1.81 REQUIRED COMPONENTS json)

add_library(velm-engine-polish STATIC src/polish.cpp)
target_include_directories(velm-engine-polish PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_compile_options(velm-engine-polish PRIVATE ${velm_warnings})
target_link_libraries(velm-engine-polish PUBLIC velm-engine-segments velm::velm-llm)

velm_add_test(velm-engine-polish-tests TSAN
  SOURCES tests/polish_test.cpp
  LIBS velm-engine-polish velm-llm-loopback Boost::json
)
if(TARGET velm-engine-polish-tests AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
endif()
