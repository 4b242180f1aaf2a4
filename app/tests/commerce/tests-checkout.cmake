# Exact money, the checkout's choices and the commerce records.
qel_add_test(plan_selection SOURCES commerce/tst_plan_selection.cpp)

# The plan, order and coupon screens' view models against the real devserver.
qel_add_test(commerce_pages SOURCES commerce/tst_commerce_pages.cpp account/account_fixture.h
             account/account_screens_fixture.h)
if(QEL_BUILD_DEVSERVER)
  add_dependencies(tst_commerce_pages qel-devserver)
endif()

# The commerce screens in the qel window, clicked against the local stack.
qel_add_stack_test(commerce_window_e2e SOURCES commerce/tst_commerce_window_e2e.cpp
                   e2e/stack_session.cpp e2e/stack_session.h support/device_binding.h)
target_link_libraries(tst_commerce_window_e2e PRIVATE qel_appplugin)

# Not a test: puts the commerce screens into a given state for take_commerce_screenshots.sh.
qt_add_executable(commerce_showcase commerce/commerce_showcase.cpp e2e/stack_session.cpp e2e/stack_session.h
                  support/device_binding.h)
target_link_libraries(commerce_showcase PRIVATE qel_app qel_appplugin qel_test_support Qt6::Test)
