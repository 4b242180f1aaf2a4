# The local-stack fixture (devserver plus real trojan peers).
target_sources(qel_test_support PRIVATE support/local_stack.cpp support/local_stack.h)

# qel_add_stack_test(<name> SOURCES ...): an end-to-end suite that needs the fixed tunnel and
# relay ports (7890, 9717) and a WebSocket node port. It runs in a private network namespace of
# its own (unshare -n, loopback up), so nothing else on the machine can hold those ports.
# With LOOPBACK_NAMES, it gets a mount namespace as well, in which those names are added to
# /etc/hosts as 127.0.0.1: targets that programs do not know to be local by their name.
# With RUNS, each named test function runs in a process of its own, as app.<name>.<function>:
# for suites whose cases each end the program they drive.
function(qel_add_stack_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LOOPBACK_NAMES;RUNS" ${ARGN})
  qt_add_executable(tst_${name} ${T_SOURCES})
  target_link_libraries(tst_${name} PRIVATE qel_app qel_test_support Qt6::Test)
  add_dependencies(tst_${name} qel-devserver fenwor)
  string(REPLACE "/NAME" "/${name}" _desktop "${QEL_TEST_DESKTOP_ENV}")
  set(_namespaces -n)
  set(_setup "ip link set lo up")
  if(T_LOOPBACK_NAMES)
    list(JOIN T_LOOPBACK_NAMES " " names)
    set(_namespaces -n -m)
    string(APPEND _setup " && h=$(mktemp) && cat /etc/hosts > \"$h\" && echo '127.0.0.1 ${names}' >> \"$h\" && mount --bind \"$h\" /etc/hosts && rm -f \"$h\"")
  endif()
  if(T_RUNS)
    set(_tests)
    foreach(run IN LISTS T_RUNS)
      add_test(NAME app.${name}.${run}
        COMMAND unshare ${_namespaces} sh -c "${_setup} && exec \"$0\" \"$1\"" $<TARGET_FILE:tst_${name}> ${run})
      list(APPEND _tests app.${name}.${run})
    endforeach()
  else()
    add_test(NAME app.${name}
      COMMAND unshare ${_namespaces} sh -c "${_setup} && exec \"$0\"" $<TARGET_FILE:tst_${name}>)
    set(_tests app.${name})
  endif()
  set_tests_properties(${_tests} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;QEL_NO_KEYRING=1;QEL_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${_desktop}"
    RESOURCE_LOCK fixed_ports
    TIMEOUT 600
    LABELS "app;e2e")
endfunction()
