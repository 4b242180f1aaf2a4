qel_add_stack_test(connect_e2e SOURCES e2e/tst_connect_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h)
qel_add_stack_test(browser_proxy_e2e SOURCES e2e/tst_browser_proxy_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h
                   LOOPBACK_NAMES qel-browser-target.test)
qel_add_stack_test(mainland_relay_e2e SOURCES e2e/tst_mainland_relay_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h)
add_dependencies(tst_mainland_relay_e2e qel-cli)
qel_add_stack_test(qel_cli_e2e SOURCES e2e/tst_qel_cli_e2e.cpp)
add_dependencies(tst_qel_cli_e2e qel-cli)
qel_add_stack_test(reconnect_e2e SOURCES e2e/tst_reconnect_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h
                   RUNS killedNodeFailsOver silentNodeCountsAsFailed backendRefusalEndsDisconnected linkDownAndUp
                        switchOffKeepsTheOldBehaviour userDisconnectWins cliKilledNodeFailsOver)
add_dependencies(tst_reconnect_e2e qel-cli)
# The user's rules, the live connection list and 自动选择 with the real peers.
qel_add_stack_test(rules_e2e SOURCES e2e/tst_rules_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h
                   LOOPBACK_NAMES direct-rule.test
                   RUNS rulesDecideAndTheListShowsThem autoSelectTakesTheFasterAndFailsOver)
add_dependencies(tst_rules_e2e qel-cli)
# A power cut while connected, put right at the next login by the restore entry.
qel_add_stack_test(offline_e2e SOURCES e2e/tst_offline_e2e.cpp
                   RUNS cliKilledIsPutBackAtLogin windowKilledIsPutBackAtLogin otherProgramsSettingIsLeftAlone)
add_dependencies(tst_offline_e2e qel qel-cli)
# The restore entry that engaging the desktop proxy writes names qel-cli.
add_dependencies(tst_connect_e2e qel-cli)
add_dependencies(tst_browser_proxy_e2e qel-cli)
# The controller's queue with the real core and peers: seeded schedules, then exit.
qel_add_stack_test(races_real SOURCES e2e/tst_races_real.cpp e2e/stack_session.cpp e2e/stack_session.h)
set_property(TEST app.races_real APPEND PROPERTY LABELS races)
set_tests_properties(app.races_real PROPERTIES TIMEOUT 1800)
# One test function runs every schedule: past Qt Test's own five minutes.
set_property(TEST app.races_real APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1700000")
