target_sources(qel_services PRIVATE
  tunnel/plain_fetch.cpp tunnel/plain_fetch.h
  tunnel/my_ip_model.cpp tunnel/my_ip_model.h
  tunnel/proxy_service.cpp tunnel/proxy_service.h
)
