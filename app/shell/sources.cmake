target_sources(qel_app PRIVATE
  shell/signal_watcher.cpp shell/signal_watcher.h
  shell/single_instance.cpp shell/single_instance.h
  shell/session_end.cpp shell/session_end.h
  shell/application.cpp shell/application.h
  shell/shell_services.cpp shell/shell_services.h
  shell/routers.cpp shell/routers.h
  shell/navigator_util.cpp shell/navigator_util.h
  shell/sign_in_guards.cpp shell/sign_in_guards.h
  shell/loading_view.cpp shell/loading_view.h
  shell/app_tool.cpp shell/app_tool.h
  shell/my_app.cpp shell/my_app.h
  shell/privacy_page.cpp shell/privacy_page.h
  shell/url_launcher.cpp shell/url_launcher.h
  shell/app_font.cpp shell/app_font.h
  shell/trusted_network_factory.cpp shell/trusted_network_factory.h
)
set_source_files_properties(shell/style/Design.qml PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
list(APPEND QEL_QML_FILES
  shell/style/Design.qml
  shell/style/FocusRing.qml
  shell/style/TapButton.qml
  shell/style/QelPopup.qml
  shell/Main.qml
  shell/PrivacyPage.qml
  shell/StartPage.qml
  shell/OrvelApp.qml
  shell/NotFindPage.qml
  shell/TitleBar.qml
  shell/LoadingOverlay.qml
  shell/ToastLayer.qml
)
