# The device calls and their record: used by account/ (the sign-in screen counts the devices) and
# by commerce/ (the device screen), so they form a layer of their own below both (qel_devices).
target_sources(qel_devices PRIVATE
  devices/my_device_entity.cpp devices/my_device_entity.h
  devices/device_service.cpp devices/device_service.h
)
