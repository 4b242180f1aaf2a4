# Updates: the update answer, the installer download and the home view's dialogs and line.
target_sources(qel_app PRIVATE
  screens/upgrade_model.cpp screens/upgrade_model.h
  screens/upgrade_download.cpp screens/upgrade_download.h
  screens/home_upgrade.cpp screens/home_upgrade.h
  shell/installer_handover.cpp shell/installer_handover.h
)
list(APPEND QEL_QML_FILES
  screens/UpgradeDialog.qml
  screens/DownloadLine.qml
  screens/DialogTextButton.qml
)
if(WIN32)
  target_link_libraries(qel_app PUBLIC wintrust)
endif()
