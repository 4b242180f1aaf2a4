# The store key in a real desktop keyring: private D-Bus sessions with Debian's gnome-keyring,
# with no keyring, and with a keyring that never answers; signals during the keyring wait.
if(NOT WIN32)
  qt_add_executable(store_probe backend/store_probe.cpp)
  target_link_libraries(store_probe PRIVATE qel_app)
  qel_add_test(store_keyring SOURCES backend/tst_store_keyring.cpp)
  target_compile_definitions(tst_store_keyring PRIVATE
    QEL_SILENT_SECRET_SERVICE="${CMAKE_CURRENT_SOURCE_DIR}/backend/silent_secret_service.py")
  add_dependencies(tst_store_keyring store_probe qel qel-cli)
  set_tests_properties(app.store_keyring PROPERTIES TIMEOUT 300)
endif()
