target_sources(qel_app PRIVATE
  tunnel/status_text.cpp tunnel/status_text.h
)
