# Web and information screens: the embedded pages (Qt WebEngine), the hot-sites row and about.
find_package(Qt6 REQUIRED COMPONENTS WebEngineQuick WebEngineCore)
target_link_libraries(qel_app PUBLIC Qt6::WebEngineQuick Qt6::WebEngineCore)
target_sources(qel_app PRIVATE
  screens/webview_widget.cpp screens/webview_widget.h
  screens/about_page.cpp screens/about_page.h
)
list(APPEND QEL_QML_FILES
  screens/WebScreen.qml
  screens/MyWebViewWidget.qml
  screens/HelpPage.qml
  screens/FreeUsePage.qml
  screens/HomeWeb.qml
  screens/AboutPage.qml
)
