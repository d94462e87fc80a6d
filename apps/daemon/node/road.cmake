# The road of one download inside the swarm loop: manifest fetches, chunk
# downloads, their deadlines and the event handling that feeds them.
add_library(velquin_daemon_road STATIC
  ${CMAKE_CURRENT_LIST_DIR}/download_op.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swarm_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/swarm_road_node.cpp
)
target_compile_options(velquin_daemon_road PRIVATE ${VELQUIN_WARNINGS})
target_link_libraries(velquin_daemon_road PUBLIC velquin_core)

if(VELQUIN_TESTS)
  velquin_add_test(daemon_road_test SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download_op_test.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest_fetch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/swarm_events_test.cpp
    LIBS velquin_daemon_road)
endif()
