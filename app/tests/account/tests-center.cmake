# The user centre's view model over the shared models.
qel_add_test(user_center SOURCES account/tst_user_center.cpp)

# The account screens in the qel window, clicked against the local stack.
qel_add_stack_test(account_window_e2e SOURCES account/tst_account_window_e2e.cpp
                   e2e/stack_session.cpp e2e/stack_session.h)
target_link_libraries(tst_account_window_e2e PRIVATE qel_appplugin)

# Not a test: puts the account screens into a given state for take_account_screenshots.sh.
qt_add_executable(account_showcase account/account_showcase.cpp e2e/stack_session.cpp e2e/stack_session.h
                  support/device_binding.h)
target_link_libraries(account_showcase PRIVATE qel_app qel_appplugin qel_test_support Qt6::Test)
