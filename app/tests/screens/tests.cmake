qel_add_test(home_widget SOURCES screens/tst_home_widget.cpp)
qel_add_test(home_qml SOURCES screens/tst_home_qml.cpp LIBS qel_appplugin)
qel_add_test(home_background SOURCES screens/tst_home_background.cpp)
add_dependencies(tst_home_background qel-devserver)
add_dependencies(tst_home_qml qel-devserver)

# Not a test: puts the home screen into a given state for take_home_screenshots.sh.
qt_add_executable(home_showcase screens/home_showcase.cpp e2e/stack_session.cpp e2e/stack_session.h)
target_link_libraries(home_showcase PRIVATE qel_app qel_appplugin qel_test_support Qt6::Test)
qel_add_stack_test(home_e2e SOURCES screens/tst_home_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h)
# The qel window itself (the executable's start path) clicked against the local stack.
qel_add_stack_test(home_window_e2e SOURCES screens/tst_home_window_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h)
target_link_libraries(tst_home_window_e2e PRIVATE qel_appplugin)

# The home screen's one-time loads (banners, notice, offered coupons) against the real devserver.
qel_add_test(home_notices SOURCES screens/tst_home_notices.cpp account/account_fixture.h
             account/account_screens_fixture.h)
add_dependencies(tst_home_notices qel-devserver)
# The update answer and the installer download against the devserver.
qel_add_test(upgrade SOURCES screens/tst_upgrade.cpp account/account_fixture.h)
add_dependencies(tst_upgrade qel-devserver)
# The home view's update flow (check, dialogs, download, retry, forced refusal).
qel_add_test(home_upgrade SOURCES screens/tst_home_upgrade.cpp account/account_fixture.h)
add_dependencies(tst_home_upgrade qel-devserver)
# Settings, per-app list and anti-loss picture against the devserver.
qel_add_test(setting_pages SOURCES screens/tst_setting_pages.cpp account/account_fixture.h)
add_dependencies(tst_setting_pages qel-devserver qel)
# Every route opens its own screen.
qel_add_test(route_screens SOURCES screens/tst_route_screens.cpp LIBS qel_appplugin)
# The update flow in the real window against the local stack, one run of the program per case.
qel_add_stack_test(update_window_e2e
  SOURCES screens/tst_update_window_e2e.cpp e2e/stack_session.cpp e2e/stack_session.h
  RUNS optionalOfferRetryDownloadInstall forcedOfferCancelEndsProgram autoConnectOnceAndHttpLinkRefused)
target_link_libraries(tst_update_window_e2e PRIVATE qel_appplugin)
# The web screens under the real web engine, with pages served by the devserver over HTTPS, on an
# X server of its own: the GL the engine shares is the desktop's, made with the first web screen.
if(QEL_WEB_ENGINE)
  qel_add_test(web_screens SOURCES screens/tst_web_screens.cpp account/account_fixture.h LIBS qel_appplugin
    WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/support/run-in-xvfb.sh)
  add_dependencies(tst_web_screens qel-devserver)
endif()
# The web screen of builds without the engine (in both builds; without the engine also the pages
# built on it), with the launcher's opener recorded.
qel_add_test(external_web_screen SOURCES screens/tst_external_web_screen.cpp LIBS qel_appplugin)
# Accessibility and keyboard use of the update, feedback, settings, utility and web screens.
qel_add_test(screens_accessibility SOURCES screens/tst_screens_accessibility.cpp LIBS qel_appplugin)
# The rules and connection screens' flows (stores, reconnects, pages that close) under ASan.
qel_asan_suite(screens_accessibility FUNCTIONS userRulesFromKeyboard connectionsFromKeyboard)
# "开机自启" writes an entry naming qel.
add_dependencies(tst_screens_accessibility qel)
