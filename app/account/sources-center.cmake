target_sources(qel_app PRIVATE
  account/user_center.cpp account/user_center.h
)
list(APPEND QEL_QML_FILES
  account/UserCenter.qml
  account/CenterTextButton.qml
  account/CenterDialog.qml
)
