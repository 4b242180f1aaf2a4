target_sources(qel_app PRIVATE
  tunnel/home_node.cpp tunnel/home_node.h
  tunnel/home_mode.cpp tunnel/home_mode.h
)
list(APPEND QEL_QML_FILES
  tunnel/HomeNode.qml
  tunnel/HomeMode.qml
  tunnel/SheetHeader.qml
  tunnel/NodeFlag.qml
  tunnel/CongestionLabel.qml
)
target_include_directories(qel_app PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tunnel)
