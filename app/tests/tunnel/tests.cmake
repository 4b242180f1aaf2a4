qel_add_test(config_text SOURCES tunnel/tst_config_text.cpp)
