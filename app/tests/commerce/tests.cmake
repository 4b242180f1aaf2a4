qel_add_test(my_device_entity SOURCES commerce/tst_my_device_entity.cpp)

# The device calls against the real devserver.
qel_add_test(plan_service SOURCES commerce/tst_plan_service.cpp account/account_fixture.h
             support/device_binding.h)
if(QEL_BUILD_DEVSERVER)
  add_dependencies(tst_plan_service qel-devserver)
endif()
