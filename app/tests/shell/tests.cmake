qel_add_test(qel_startup SOURCES shell/tst_qel_startup.cpp)
add_dependencies(tst_qel_startup qel)
