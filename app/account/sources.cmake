target_sources(qel_app PRIVATE
  account/user_entity.cpp account/user_entity.h
)
