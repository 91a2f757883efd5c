# The Gemini Live provider and the provider factory.

target_sources(velm-providers PRIVATE
  src/gemini.cpp
  src/gemini/messages.cpp
  src/gemini/uplink.cpp
  src/gemini/session.cpp
  src/factory.cpp
)

if(VELM_BUILD_TESTS)
  velm_add_test(velm-providers-gemini-tests
    SOURCES
      tests/gemini_messages_test.cpp
      tests/gemini_session_test.cpp
      tests/factory_test.cpp
    LIBS velm::velm-providers velm-providers-loopback Boost::json
  )
  # The tests reach the component's internal headers (the session tasks).
  target_include_directories(velm-providers-gemini-tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

velm_add_bench(velm-providers-gemini-bench
  SOURCES bench/gemini_bench.cpp
  LIBS velm::velm-providers
)
if(TARGET velm-providers-gemini-bench)
  target_include_directories(velm-providers-gemini-bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
