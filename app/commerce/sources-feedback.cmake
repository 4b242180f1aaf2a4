# The feedback screen: view model and QML (qel_app).
target_sources(qel_app PRIVATE
  commerce/feedback_page.cpp commerce/feedback_page.h
)
list(APPEND QEL_QML_FILES
  commerce/FeedbackPage.qml
)
