qel_add_test(my_device_entity SOURCES devices/tst_my_device_entity.cpp)

# The device calls against the real devserver.
qel_add_test(device_service SOURCES devices/tst_device_service.cpp account/account_fixture.h
             support/device_binding.h)
if(QEL_BUILD_DEVSERVER)
  add_dependencies(tst_device_service qel-devserver)
endif()
