qel_add_test(app_settings SOURCES backend/tst_app_settings.cpp)
qel_add_test(shared_preferences SOURCES backend/tst_shared_preferences.cpp)
qt_add_executable(store_writer_helper backend/store_writer_helper.cpp)
target_link_libraries(store_writer_helper PRIVATE qel_app)
add_dependencies(tst_shared_preferences store_writer_helper store_probe qel-cli)

qel_add_test(encrypt_util SOURCES backend/tst_encrypt_util.cpp)

# Suites that run against the real devserver.
qel_add_test(http_util SOURCES backend/tst_http_util.cpp LINK qel_backend)
qel_add_test(http_routing_direct SOURCES backend/tst_http_routing_direct.cpp backend/socks_tap.cpp backend/socks_tap.h)
qel_add_test(http_routing_proxied SOURCES backend/tst_http_routing_proxied.cpp backend/socks_tap.cpp backend/socks_tap.h)
qel_add_test(endpoint_selection SOURCES backend/tst_endpoint_selection.cpp LINK qel_services)
if(QEL_BUILD_DEVSERVER)
  foreach(t http_util http_routing_direct http_routing_proxied endpoint_selection)
    add_dependencies(tst_${t} qel-devserver)
  endforeach()
endif()
set_tests_properties(app.http_util app.endpoint_selection PROPERTIES TIMEOUT 300)
# The API client's replies under time limits, broken answers and refusals.
qel_asan_suite(http_util)
# Second callers join the configuration run and the node list fetch in flight.
qel_asan_suite(endpoint_selection FUNCTIONS secondCallJoinsTheRunInFlight secondServerListCallJoins)

# The commands the desktop runs at login (restore entry, 开机自启), read back by GLib.
qel_add_test(login_entries SOURCES backend/tst_login_entries.cpp LINK qel_backend)
