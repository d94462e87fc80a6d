# The transfers inside the swarm loop: manifest fetches, chunk downloads,
# their deadlines and the event steps that feed them.
target_sources(velquin_daemon_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/download_op.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provider_dial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer_events.cpp
)

if(VELQUIN_TESTS)
  velquin_add_test(daemon_transfer_test SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/download_op_test.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest_fetch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transfer_events_test.cpp
    LIBS velquin_daemon_node)
  velquin_add_netns_test(daemon_transfer_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/provider_dial_net_test.cpp LIBS velquin_daemon_node)
endif()
