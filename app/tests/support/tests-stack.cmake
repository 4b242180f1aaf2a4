# The local-stack fixture (devserver plus real trojan peers).
target_sources(qel_test_support PRIVATE support/local_stack.cpp support/local_stack.h)

# qel_add_stack_test(<name> SOURCES ...): an end-to-end suite that needs the fixed tunnel and
# relay ports (7890, 9717) and a WebSocket node port. It runs in a private network namespace of
# its own (unshare -n, loopback up), so nothing else on the machine can hold those ports.
# With LOOPBACK_NAMES, it gets a mount namespace as well, in which those names are added to
# /etc/hosts as 127.0.0.1: targets that programs do not know to be local by their name.
function(qel_add_stack_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LOOPBACK_NAMES" ${ARGN})
  qt_add_executable(tst_${name} ${T_SOURCES})
  target_link_libraries(tst_${name} PRIVATE qel_app qel_test_support Qt6::Test)
  add_dependencies(tst_${name} qel-devserver fenwor)
  if(T_LOOPBACK_NAMES)
    list(JOIN T_LOOPBACK_NAMES " " names)
    add_test(NAME app.${name}
      COMMAND unshare -n -m sh -c "ip link set lo up && h=$(mktemp) && cat /etc/hosts > \"$h\" && echo '127.0.0.1 ${names}' >> \"$h\" && mount --bind \"$h\" /etc/hosts && rm -f \"$h\" && exec \"$0\"" $<TARGET_FILE:tst_${name}>)
  else()
    add_test(NAME app.${name}
      COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\"" $<TARGET_FILE:tst_${name}>)
  endif()
  set_tests_properties(app.${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;QEL_NO_KEYRING=1;QEL_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${QEL_TEST_DESKTOP_ENV}"
    RESOURCE_LOCK fixed_ports
    TIMEOUT 600
    LABELS "app;e2e")
endfunction()
