# ServerService and ServerModel: endpoint selection and the remote configuration (the node
# operations of the same classes are listed with the node catalogue).
target_sources(qel_services PRIVATE
  tunnel/server_service.cpp tunnel/server_service.h
  tunnel/server_model.cpp tunnel/server_model.h
)
