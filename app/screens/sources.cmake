target_sources(qel_app PRIVATE
  screens/home_widget.cpp screens/home_widget.h
  screens/home_page.cpp screens/home_page.h
)
list(APPEND QEL_QML_FILES
  screens/HomePage.qml
  screens/HomeWidget.qml
)
target_include_directories(qel_app PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/screens)
