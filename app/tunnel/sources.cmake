target_sources(qel_services PRIVATE
  tunnel/fenwor_ffi/general.cpp tunnel/fenwor_ffi/general.h
  tunnel/fenwor_ffi/proxy.cpp tunnel/fenwor_ffi/proxy.h
  tunnel/fenwor_ffi/proxy_group.cpp tunnel/fenwor_ffi/proxy_group.h
  tunnel/fenwor_ffi/rule.cpp tunnel/fenwor_ffi/rule.h
  tunnel/fenwor_ffi/config.cpp tunnel/fenwor_ffi/config.h
  tunnel/fenwor_ffi/config_builder.cpp tunnel/fenwor_ffi/config_builder.h
  tunnel/user_rules.cpp tunnel/user_rules.h
  tunnel/live_connections.cpp tunnel/live_connections.h
  tunnel/connections_server.cpp tunnel/connections_server.h
)
target_sources(qel_services PRIVATE
  tunnel/fenwor_library.cpp tunnel/fenwor_library.h
  tunnel/core_worker.cpp tunnel/core_worker.h
  tunnel/core_ready.cpp tunnel/core_ready.h
)
target_sources(qel_services PRIVATE
  tunnel/routing_lists.cpp tunnel/routing_lists.h
)
qt_add_resources(qel_services "qel_routing_lists"
  PREFIX /qel/tunnel
  BASE tunnel/data
  FILES tunnel/data/ipcn.txt tunnel/data/cn_domains.txt tunnel/data/cn_domain_keys.txt
        tunnel/data/os_domains.txt tunnel/data/os_domain_keys.txt)
