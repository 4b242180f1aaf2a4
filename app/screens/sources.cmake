list(APPEND QEL_QML_FILES
  screens/HomePage.qml
)
