target_sources(qel_app PRIVATE
  tunnel/app_model.cpp tunnel/app_model.h
)
target_sources(qel_app PRIVATE
  tunnel/server_service_nodes.cpp
)
target_sources(qel_app PRIVATE
  tunnel/server_model_nodes.cpp
)
