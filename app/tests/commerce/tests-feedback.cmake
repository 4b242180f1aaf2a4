# The feedback screen's view model against the real devserver.
qel_add_test(feedback_page SOURCES commerce/tst_feedback_page.cpp account/account_fixture.h)
if(QEL_BUILD_DEVSERVER)
  add_dependencies(tst_feedback_page qel-devserver)
endif()
