# The device screen's view model against the real devserver.
qel_add_test(my_device_page SOURCES commerce/tst_my_device_page.cpp account/account_fixture.h
             support/device_binding.h)
if(QEL_BUILD_DEVSERVER)
  add_dependencies(tst_my_device_page qel-devserver)
endif()
