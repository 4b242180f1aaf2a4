# Settings and utility screens: settings, anti-loss picture, per-app list, sign-in page.
find_package(Qt6 REQUIRED COMPONENTS Concurrent)
target_link_libraries(qel_app PUBLIC Qt6::Concurrent)
target_sources(qel_app PRIVATE
  screens/setting_page.cpp screens/setting_page.h
  screens/img_util.cpp screens/img_util.h
  screens/antilost_page.cpp screens/antilost_page.h
  screens/app_list.cpp screens/app_list.h
  screens/user_rules_page.cpp screens/user_rules_page.h
  screens/connections_page.cpp screens/connections_page.h
)
list(APPEND QEL_QML_FILES
  screens/SettingPage.qml
  screens/SettingRow.qml
  screens/InputDialog.qml
  screens/AntiLostPage.qml
  screens/AppListPage.qml
  screens/SignPage.qml
  screens/UserRulesPage.qml
  screens/ConnectionsPage.qml
)
