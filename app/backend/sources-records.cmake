target_sources(qel_backend PRIVATE
  backend/record_reader.cpp backend/record_reader.h
  backend/json_record.cpp backend/json_record.h
)
