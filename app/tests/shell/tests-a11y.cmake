# The first journey through the window as assistive technology and the keyboard meet it: one
# executable, each way in a process of its own (a fresh profile, so the privacy screen again),
# each in a desktop session of its own with the accessibility bus on.
find_package(Qt6 6.4 REQUIRED COMPONENTS DBus)
qt_add_executable(tst_accessibility_e2e shell/tst_accessibility_e2e.cpp support/a11y_probe.h support/atspi_probe.h
                  e2e/stack_session.cpp e2e/stack_session.h)
target_link_libraries(tst_accessibility_e2e PRIVATE qel_app qel_appplugin qel_test_support Qt6::Test Qt6::DBus)
add_dependencies(tst_accessibility_e2e qel-devserver fenwor)
string(REPLACE "/NAME" "/accessibility_e2e" _desktop "${QEL_TEST_DESKTOP_ENV}")
foreach(run throughAccessibilityTree keyboardOnly everyScreenNamed)
  add_test(NAME app.accessibility_e2e.${run}
    COMMAND unshare -n sh -c "ip link set lo up && exec \"$0\" \"$1\" \"$2\"" ${CMAKE_CURRENT_SOURCE_DIR}/shell/run-in-a11y-session.sh
            $<TARGET_FILE:tst_accessibility_e2e> ${run})
  set_tests_properties(app.accessibility_e2e.${run} PROPERTIES
    ENVIRONMENT "QT_QUICK_BACKEND=software;QEL_NO_KEYRING=1;QEL_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${_desktop}"
    RESOURCE_LOCK fixed_ports
    TIMEOUT 600
    LABELS "app;e2e;a11y")
endforeach()

qel_add_test(palette_contrast SOURCES shell/tst_palette_contrast.cpp LIBS qel_appplugin LABELS a11y)
