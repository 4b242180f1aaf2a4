# The account screens: view models and QML, above the services (qel_app).
target_sources(qel_app PRIVATE
  account/code_countdown.cpp account/code_countdown.h
  account/code_form.cpp account/code_form.h
  account/login_page.cpp account/login_page.h
  account/register_page.cpp account/register_page.h
  account/resetpass_page.cpp account/resetpass_page.h
)
list(APPEND QEL_QML_FILES
  account/LoginPage.qml
  account/RegisterPage.qml
  account/ResetPassPage.qml
  account/PrivacySheet.qml
  account/AccountField.qml
  account/AccountButton.qml
  account/TextLink.qml
  account/CodeRow.qml
)
