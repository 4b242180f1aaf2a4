# The devserver fixture: tests that use it also add_dependencies(<test> qel-devserver).
target_sources(qel_test_support PRIVATE support/devserver_process.cpp support/devserver_process.h)
find_package(Qt6 REQUIRED COMPONENTS Network)
target_link_libraries(qel_test_support PUBLIC Qt6::Network)
