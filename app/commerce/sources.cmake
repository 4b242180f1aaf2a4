# Services and records: the lower library (their screens go to qel_app).
target_sources(qel_services PRIVATE
  commerce/coupon_entity.cpp commerce/coupon_entity.h
  commerce/money.cpp commerce/money.h
  commerce/my_order_entity.cpp commerce/my_order_entity.h
  commerce/pay_entity.cpp commerce/pay_entity.h
  commerce/plan_entity.cpp commerce/plan_entity.h
  commerce/plan_selection.cpp commerce/plan_selection.h
  commerce/plan_service.cpp commerce/plan_service.h
  commerce/qr_code.cpp commerce/qr_code.h
  commerce/feedback_service.cpp commerce/feedback_service.h
)
if(WIN32)
  # vcpkg's libqrencode, found without pkg-config.
  find_path(QRENCODE_INCLUDE_DIR qrencode.h REQUIRED)
  find_library(QRENCODE_LIBRARY NAMES qrencode qrencoded REQUIRED)
  target_include_directories(qel_services PRIVATE ${QRENCODE_INCLUDE_DIR})
  target_link_libraries(qel_services PRIVATE ${QRENCODE_LIBRARY})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  target_link_libraries(qel_services PRIVATE PkgConfig::QRENCODE)
endif()
