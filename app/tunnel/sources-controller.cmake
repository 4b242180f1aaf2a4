target_sources(qel_services PRIVATE
  tunnel/app_model.cpp tunnel/app_model.h
)
target_sources(qel_services PRIVATE
  tunnel/server_service_nodes.cpp
)
target_sources(qel_services PRIVATE
  tunnel/server_model_nodes.cpp
)
