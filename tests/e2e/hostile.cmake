# The node service against scripted hostile peers (tests/support/hostile_peer.hpp),
# with honest clients (the control API, pings, manifests, `p2p-peer get-blocks`)
# served during each attack; memory figures printed.
if(TARGET velquin AND TARGET p2p-peer)
  velquin_add_netns_test(daemon_hostile_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_hostile_test.cpp
    LIBS velquin_core p2p)
  target_compile_definitions(daemon_hostile_e2e_test PRIVATE VELQUIN_BUILT_PROGRAM="$<TARGET_FILE:velquin>"
    P2P_PEER_PATH="$<TARGET_FILE:p2p-peer>")
  add_dependencies(daemon_hostile_e2e_test velquin p2p-peer)
endif()
