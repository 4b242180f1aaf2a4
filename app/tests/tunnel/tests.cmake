# The builders' texts go through the core's own reader.
qel_add_test(config_text SOURCES tunnel/tst_config_text.cpp LIBS fenwor_internal)
qel_add_test(user_rules SOURCES tunnel/tst_user_rules.cpp LIBS fenwor_internal)
qel_add_test(core_bridge SOURCES tunnel/tst_core_bridge.cpp)
if(TARGET fenwor)
  add_dependencies(tst_core_bridge fenwor)
endif()
# The UI's stop call against a stand-in core whose stop is slow.
add_library(qel_slow_stop_core SHARED tunnel/slow_stop_core.c)
set_target_properties(qel_slow_stop_core PROPERTIES C_VISIBILITY_PRESET hidden)
target_link_libraries(qel_slow_stop_core PRIVATE Threads::Threads)
qel_add_test(core_bridge_stop SOURCES tunnel/tst_core_bridge_stop.cpp)
add_dependencies(tst_core_bridge_stop qel_slow_stop_core)
set_property(TEST app.core_bridge_stop APPEND PROPERTY
  ENVIRONMENT "QEL_FENWOR_LIBRARY=$<TARGET_FILE:qel_slow_stop_core>")
qel_add_test(routing_lists SOURCES tunnel/tst_routing_lists.cpp)
qel_add_test(server_entity SOURCES tunnel/tst_server_entity.cpp)
qel_add_test(my_ip_model SOURCES tunnel/tst_my_ip_model.cpp LINK qel_services)
add_dependencies(tst_my_ip_model qel-devserver)
qel_asan_suite(my_ip_model)
qel_add_test(status_text SOURCES tunnel/tst_status_text.cpp)
# The desktop's proxy setting with the real gsettings and kwriteconfig5 in a throw-away folder.
qel_add_test(system_proxy SOURCES tunnel/tst_system_proxy.cpp)
add_dependencies(tst_system_proxy qel-cli)
# The switch's operations, its watch thread and an exit in the middle of an engage.
qel_asan_suite(system_proxy)
qel_add_test(node_latency SOURCES tunnel/tst_node_latency.cpp)
qel_add_test(health_watch SOURCES tunnel/tst_health_watch.cpp LINK qel_services)
qel_add_test(network_watch SOURCES tunnel/tst_network_watch.cpp LINK qel_services)
# The controller's queue under random interleavings, with fakes on a simulated clock. The last
# line reads "schedules N, violations V"; `tst_races --seed S` replays one schedule.
qel_add_test(races SOURCES tunnel/tst_races.cpp LINK qel_services LABELS races)
set_tests_properties(app.races PROPERTIES TIMEOUT 300)
# The queue's tickets and waits are coroutine lifetimes: the same schedules under ASan.
qel_asan_suite(races)
