target_sources(qel_backend PRIVATE
  backend/tls_trust.cpp backend/tls_trust.h backend/tls_chain.h
  backend/runtime_values.cpp backend/runtime_values.h
)
