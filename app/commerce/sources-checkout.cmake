target_sources(qel_app PRIVATE
  commerce/plan_page.cpp commerce/plan_page.h
  commerce/order_query.cpp commerce/order_query.h
  commerce/my_order_page.cpp commerce/my_order_page.h
  commerce/my_coupon_page.cpp commerce/my_coupon_page.h
)
list(APPEND QEL_QML_FILES
  commerce/PlanPage.qml
  commerce/SlidingCardsView.qml
  commerce/CouponSheet.qml
  commerce/CouponCard.qml
  commerce/PayDialogBase.qml
  commerce/PayDialogButtons.qml
  commerce/PayConfirmDialog.qml
  commerce/QrPayDialog.qml
  commerce/MyOrderPage.qml
  commerce/MyCouponPage.qml
  commerce/OrderButton.qml
  commerce/OrderFreightDialog.qml
)
