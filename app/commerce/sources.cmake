# Services and records: the lower library (their screens go to qel_app).
target_sources(qel_services PRIVATE
  commerce/my_device_entity.cpp commerce/my_device_entity.h
  commerce/plan_service.cpp commerce/plan_service.h
)
