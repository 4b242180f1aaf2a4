target_sources(qel_backend PRIVATE
  backend/refused_answer.h
)
