target_sources(qel_app PRIVATE
  commerce/my_device_entity.cpp commerce/my_device_entity.h
  commerce/plan_service.cpp commerce/plan_service.h
)
