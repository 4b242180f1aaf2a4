target_sources(qel_app PRIVATE
  tunnel/fenwor_ffi/general.cpp tunnel/fenwor_ffi/general.h
  tunnel/fenwor_ffi/proxy.cpp tunnel/fenwor_ffi/proxy.h
  tunnel/fenwor_ffi/proxy_group.cpp tunnel/fenwor_ffi/proxy_group.h
  tunnel/fenwor_ffi/rule.cpp tunnel/fenwor_ffi/rule.h
  tunnel/fenwor_ffi/config.cpp tunnel/fenwor_ffi/config.h
  tunnel/fenwor_ffi/config_builder.cpp tunnel/fenwor_ffi/config_builder.h
)
