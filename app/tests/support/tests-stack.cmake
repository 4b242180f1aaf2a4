# The local-stack fixture (devserver plus real trojan peers).
target_sources(qel_test_support PRIVATE support/local_stack.cpp support/local_stack.h)

# qel_add_stack_test(<name> SOURCES ...): an end-to-end suite that needs the fixed tunnel and
# relay ports (7890, 9717) and a WebSocket node port. It runs in a private network namespace of
# its own (unshare -n, loopback up), so nothing else on the machine can hold those ports.
function(qel_add_stack_test name)
  cmake_parse_arguments(T "" "" "SOURCES" ${ARGN})
  qt_add_executable(tst_${name} ${T_SOURCES})
  target_link_libraries(tst_${name} PRIVATE qel_app qel_test_support Qt6::Test)
  add_dependencies(tst_${name} qel-devserver fenwor)
  add_test(NAME app.${name}
    COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\"" $<TARGET_FILE:tst_${name}>)
  set_tests_properties(app.${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;QEL_NO_KEYRING=1;QEL_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${QEL_TEST_DESKTOP_ENV}"
    RESOURCE_LOCK fixed_ports
    TIMEOUT 600
    LABELS "app;e2e")
endfunction()
