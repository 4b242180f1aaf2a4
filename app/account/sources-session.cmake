target_sources(qel_services PRIVATE
  account/user_service.cpp account/user_service.h
  account/user_model.cpp account/user_model.h
  account/login_model.cpp account/login_model.h
)
