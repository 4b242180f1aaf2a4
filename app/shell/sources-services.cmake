target_sources(qel_app PRIVATE
  shell/shared_models.h
  shell/app_services.cpp shell/app_services.h
  shell/app_startup.cpp shell/app_startup.h
  shell/text_input_accessible.cpp shell/text_input_accessible.h
)
