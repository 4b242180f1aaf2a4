target_sources(qel_services PRIVATE
  tunnel/status_text.cpp tunnel/status_text.h
  tunnel/traffic_meter.cpp tunnel/traffic_meter.h
  tunnel/system_proxy_switch.cpp tunnel/system_proxy_switch.h
)
