qel_add_test(qel_startup SOURCES shell/tst_qel_startup.cpp)
add_dependencies(tst_qel_startup qel)

qel_add_test(single_instance SOURCES shell/tst_single_instance.cpp)

qel_add_test(shell_routes SOURCES shell/tst_shell_routes.cpp shell/recording_services.h)
qel_add_test(shell_services SOURCES shell/tst_shell_services.cpp shell/recording_services.h
             LIBS qel_appplugin)
qel_add_test(shell_qml SOURCES shell/tst_shell_qml.cpp shell/recording_services.h
             LIBS qel_appplugin)

# Not a test: puts the window into a given state for take_screenshots.sh.
qt_add_executable(shell_showcase shell/shell_showcase.cpp)
target_link_libraries(shell_showcase PRIVATE qel_app qel_appplugin qel_test_support)
