target_sources(qel_app PRIVATE
  tunnel/server_entity.cpp tunnel/server_entity.h
)
