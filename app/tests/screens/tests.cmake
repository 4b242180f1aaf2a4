qel_add_test(home_widget SOURCES screens/tst_home_widget.cpp)
qel_add_test(home_qml SOURCES screens/tst_home_qml.cpp LIBS qel_appplugin)
