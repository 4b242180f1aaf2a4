target_sources(qel_services PRIVATE
  tunnel/server_entity.cpp tunnel/server_entity.h
)
target_sources(qel_services PRIVATE
  tunnel/node_latency.cpp tunnel/node_latency.h
  tunnel/server_model_latency.cpp
)
