# The road of one download inside the swarm loop: manifest fetches, chunk
# downloads, their deadlines and the event handling that feeds them.
target_sources(velquin_daemon_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_op.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swarm_events.cpp
)

if(VELQUIN_TESTS)
  velquin_add_test(daemon_road_test SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download_op_test.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest_fetch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/swarm_events_test.cpp
    LIBS velquin_daemon_node)
  velquin_add_netns_test(daemon_road_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_e2e_test.cpp
    LIBS velquin_daemon_node)
endif()
