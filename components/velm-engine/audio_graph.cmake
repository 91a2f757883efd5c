# The session's audio graph (rings, fan-outs, mixers, the background
# voice-io open) and the channel routing rule.
add_library(velm-engine-audio-graph STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/audio_graph.cpp
)
target_include_directories(velm-engine-audio-graph
  PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src ${CMAKE_CURRENT_LIST_DIR}/include)
target_compile_options(velm-engine-audio-graph PRIVATE ${velm_warnings})
# The stream records it shares with the pumps name the store's segment and
# the providers' glossary entry, hence those two.
target_link_libraries(velm-engine-audio-graph
  PUBLIC velm::shared-types velm::velm-runtime velm::velm-audio velm::velm-store velm::velm-providers)

# Runs the fake backend's device threads and the background open: also under TSan.
velm_add_test(velm-engine-audio-graph-tests TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/audio_graph_test.cpp
  LIBS velm-engine-audio-graph
)
