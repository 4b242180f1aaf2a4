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

# The same start-up suite against copies of qel, qel-cli and their libraries in a folder of their
# own: the programs find the copied libraries, not the build's.
if(NOT WIN32)
  add_test(NAME app.relocated_programs
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/shell/run-relocated.sh ${CMAKE_BINARY_DIR}/bin $<TARGET_FILE:tst_qel_startup>)
  get_test_property(app.qel_startup ENVIRONMENT _startup_env)
  set_tests_properties(app.relocated_programs PROPERTIES ENVIRONMENT "${_startup_env}" LABELS "app")
  add_dependencies(tst_qel_startup qel-cli)
  if(TARGET fenwor)
    add_dependencies(tst_qel_startup fenwor)
  endif()
endif()
