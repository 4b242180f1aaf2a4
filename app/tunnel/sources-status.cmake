target_sources(qel_services PRIVATE
  tunnel/status_text.cpp tunnel/status_text.h
)
