qel_add_test(user_entity SOURCES account/tst_user_entity.cpp)
