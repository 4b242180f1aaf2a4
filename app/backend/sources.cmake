target_sources(qel_backend PRIVATE
  backend/logging.cpp backend/logging.h
  backend/sleep.cpp backend/sleep.h
  backend/app_settings.cpp backend/app_settings.h
  backend/command_line.cpp backend/command_line.h
  backend/secret_box.cpp backend/secret_box.h
  backend/store_key_provider.cpp backend/store_key_provider.h
  backend/shared_preferences_util.cpp backend/shared_preferences_util.h
)
