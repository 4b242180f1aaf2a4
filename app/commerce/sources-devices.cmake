target_sources(qel_app PRIVATE
  commerce/my_device_page.cpp commerce/my_device_page.h
)
list(APPEND QEL_QML_FILES
  commerce/MyDevicePage.qml
)
