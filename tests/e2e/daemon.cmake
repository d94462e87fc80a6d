# End-to-end runs of the `velquin` program: its command line without a
# service, and (daemon_service_e2e_test) node services driven by its client.
if(TARGET velquin)
  velquin_add_netns_test(daemon_cli_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_e2e_test.cpp LIBS velquin_core)
  target_compile_definitions(daemon_cli_e2e_test PRIVATE VELQUIN_PROGRAM="$<TARGET_FILE:velquin>")
  add_dependencies(daemon_cli_e2e_test velquin)
endif()
if(TARGET velquin AND TARGET velquin_daemon_node)
  velquin_add_netns_test(daemon_service_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_e2e_test.cpp
    LIBS velquin_daemon_cli)
  target_compile_definitions(daemon_service_e2e_test PRIVATE VELQUIN_PROGRAM="$<TARGET_FILE:velquin>")
  add_dependencies(daemon_service_e2e_test velquin)
endif()
if(TARGET velquin AND TARGET velquin_daemon_node)
  velquin_add_netns_test(daemon_crash_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_e2e_test.cpp LIBS velquin_core)
  target_compile_definitions(daemon_crash_e2e_test PRIVATE VELQUIN_PROGRAM="$<TARGET_FILE:velquin>")
  add_dependencies(daemon_crash_e2e_test velquin)
endif()
# Stops by a signal at random moments of a transfer, every core kept busy.
if(TARGET velquin AND TARGET velquin_daemon_node)
  # It keeps every core busy while it runs: alone, so that no other test's
  # timing is judged on a machine it loads.
  velquin_add_netns_test(daemon_stop_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_e2e_test.cpp LIBS velquin_core
    PROPERTIES RUN_SERIAL TRUE)
  target_compile_definitions(daemon_stop_e2e_test PRIVATE VELQUIN_PROGRAM="$<TARGET_FILE:velquin>")
  add_dependencies(daemon_stop_e2e_test velquin)
endif()
# Three node services in a virtual network of namespaces (scripts/netns-lab,
# root): a provider behind a NAT reachable only through a relay's circuit.
if(TARGET velquin)
  add_test(NAME daemon_relay_e2e_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/relay_e2e_test.sh $<TARGET_FILE:velquin>)
  set_tests_properties(daemon_relay_e2e_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 COST 25)
endif()
# Two node services as a person meets them: names and path text that must not
# mislead, target folders that refuse files, a revoked share mid-transfer.
if(TARGET velquin AND TARGET velquin_daemon_node)
  velquin_add_netns_test(daemon_user_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_user_e2e_test.cpp
    LIBS velquin_daemon_cli)
  target_compile_definitions(daemon_user_e2e_test PRIVATE VELQUIN_PROGRAM="$<TARGET_FILE:velquin>")
  add_dependencies(daemon_user_e2e_test velquin)
endif()
# The network misbehaving in namespaces (network_e2e_test.sh): one test per
# scenario and its time bound.
if(TARGET velquin)
  # scenario:time-out:cost (the cost, about its seconds, starts the longest first)
  foreach(scenario_and_bound lan:120:20 nat:420:30 relayed:300:30 moved:420:80 provider_moved:300:60 failover:420:110 liar:300:100 slow:240:70)
    string(REPLACE ":" ";" pair ${scenario_and_bound})
    list(GET pair 0 scenario)
    list(GET pair 1 bound)
    list(GET pair 2 cost)
    add_test(NAME daemon_network_${scenario}_e2e_test
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/network_e2e_test.sh $<TARGET_FILE:velquin> ${scenario})
    set_tests_properties(daemon_network_${scenario}_e2e_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${bound} COST ${cost})
  endforeach()
endif()
# Two node services at home: a folder without room, paths that are not UTF-8,
# a home made under an open umask, a damaged configuration file.
if(TARGET velquin AND TARGET velquin_daemon_node)
  velquin_add_netns_test(daemon_home_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_home_e2e_test.cpp
    LIBS velquin_daemon_cli)
  target_compile_definitions(daemon_home_e2e_test PRIVATE VELQUIN_PROGRAM="$<TARGET_FILE:velquin>")
  add_dependencies(daemon_home_e2e_test velquin)
endif()
