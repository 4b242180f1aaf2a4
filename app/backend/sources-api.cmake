# The API client, the decryption of encrypted answers and the remote configuration record.
target_sources(qel_backend PRIVATE
  backend/encrypt_util.cpp backend/encrypt_util.h
  backend/http_util.cpp backend/http_util.h
  backend/http_download.cpp backend/http_download.h
  backend/config_entity.cpp backend/config_entity.h
)
