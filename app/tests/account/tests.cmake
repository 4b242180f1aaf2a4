qel_add_test(user_entity SOURCES account/tst_user_entity.cpp)

# Session state and the account calls, against the real devserver.
qel_add_test(user_service SOURCES account/tst_user_service.cpp account/account_fixture.h)
qel_add_test(user_model SOURCES account/tst_user_model.cpp account/account_fixture.h)
if(QEL_BUILD_DEVSERVER)
  add_dependencies(tst_user_service qel-devserver)
  add_dependencies(tst_user_model qel-devserver)
endif()

# The login, registration and reset screens' view models against the real devserver.
qel_add_test(account_screens SOURCES account/tst_account_screens.cpp account/account_fixture.h
             account/account_screens_fixture.h support/device_binding.h)
if(QEL_BUILD_DEVSERVER)
  add_dependencies(tst_account_screens qel-devserver)
endif()
