target_sources(qel_services PRIVATE
  tunnel/app_model.cpp tunnel/app_model.h
)
target_sources(qel_services PRIVATE
  tunnel/server_service_nodes.cpp
)
target_sources(qel_services PRIVATE
  tunnel/server_model_nodes.cpp
)
target_sources(qel_services PRIVATE
  tunnel/app_model_heal.cpp
  tunnel/app_model_queue.cpp
  tunnel/app_model_ports.cpp
  tunnel/tunnel_ports.h
  tunnel/health_watch.cpp tunnel/health_watch.h
  tunnel/network_watch.cpp tunnel/network_watch.h
)
target_sources(qel_services PRIVATE
  tunnel/proxy_restore.cpp tunnel/proxy_restore.h
)
