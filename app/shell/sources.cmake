target_sources(qel_app PRIVATE
  shell/signal_watcher.cpp shell/signal_watcher.h
)
list(APPEND QEL_QML_FILES
  shell/Main.qml
)
