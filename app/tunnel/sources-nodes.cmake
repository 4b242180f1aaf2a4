target_sources(qel_services PRIVATE
  tunnel/server_entity.cpp tunnel/server_entity.h
)
