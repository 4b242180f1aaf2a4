target_sources(qel_services PRIVATE
  account/user_entity.cpp account/user_entity.h
)
