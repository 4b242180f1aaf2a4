# Web and information screens: the embedded pages, the hot-sites row and about. The screens are
# QML of the Qel module that import the web engine; the program itself does not link the engine,
# so its libraries load only when a web screen is first created. The
# engine's only C++ type the screens need sits in the small QML module QelWeb beside the program.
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

find_package(Qt6 REQUIRED COMPONENTS WebEngineQuick WebEngineCore)
qt_add_library(qel_web SHARED)
qt_add_qml_module(qel_web
  URI QelWeb
  VERSION 1.0
  PLUGIN_TARGET qel_web
  OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/QelWeb
  SOURCES screens/web/web_certificates.cpp screens/web/web_certificates.h
)
target_link_libraries(qel_web PRIVATE Qt6::Core Qt6::Qml Qt6::Network Qt6::WebEngineCore)
# The generated type registration includes the header by its bare name.
target_include_directories(qel_web PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/screens/web)
# Built with the program: its web screens find the module next to the executable.
add_dependencies(qel_app qel_web)
