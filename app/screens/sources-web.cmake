# Web and information screens: the embedded pages, the hot-sites row and about. The screens are
# QML of the Qel module that import the web engine; the program itself does not link the engine,
# so its libraries load only when a web screen is first created. The
# engine's only C++ type the screens need sits in the small QML module QelWeb beside the program.
#
# Without the engine (QEL_WEB_ENGINE off) the same pages are built on ExternalWebScreen, which
# hands the address to the system browser: a copy of it takes WebScreen.qml's place in the module,
# so HelpPage, FreeUsePage and MyWebViewWidget are the same files in both builds.
target_sources(qel_app PRIVATE
  screens/webview_widget.cpp screens/webview_widget.h
  screens/about_page.cpp screens/about_page.h
)
list(APPEND QEL_QML_FILES
  screens/ExternalWebScreen.qml
  screens/MyWebViewWidget.qml
  screens/HelpPage.qml
  screens/FreeUsePage.qml
  screens/HomeWeb.qml
  screens/AboutPage.qml
)

if(QEL_WEB_ENGINE)
  target_compile_definitions(qel_app PUBLIC QEL_WEB_ENGINE=1)
  list(APPEND QEL_QML_FILES screens/WebScreen.qml)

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
else()
  target_compile_definitions(qel_app PUBLIC QEL_WEB_ENGINE=0)
  set(_external_web_screen ${CMAKE_CURRENT_BINARY_DIR}/no-web-engine/WebScreen.qml)
  configure_file(screens/ExternalWebScreen.qml ${_external_web_screen} COPYONLY)
  set_source_files_properties(${_external_web_screen} PROPERTIES QT_RESOURCE_ALIAS screens/WebScreen.qml)
  list(APPEND QEL_QML_FILES ${_external_web_screen})
endif()
