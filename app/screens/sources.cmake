# The home screen: the home view and its mode and node rows with their sheets.
target_sources(qel_app PRIVATE
  screens/home_widget.cpp screens/home_widget.h
  screens/home_page.cpp screens/home_page.h
  screens/home_node.cpp screens/home_node.h
  screens/home_mode.cpp screens/home_mode.h
)
list(APPEND QEL_QML_FILES
  screens/HomePage.qml
  screens/HomeWidget.qml
  screens/HomeNode.qml
  screens/HomeMode.qml
  screens/SheetHeader.qml
  screens/NodeFlag.qml
  screens/CongestionLabel.qml
  screens/NoticeDialog.qml
)
