import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/login".
Page {
    id: page
    objectName: "loginPage"
    // A screen reader says which screen this is after each navigation.
    title: "欢迎登录"
    Accessible.name: title
    background: Rectangle { color: "white" }

    LoginPageModel {
        id: model
        onPrivacyShownChanged: privacyShown ? privacy.open() : privacy.close()
        onCloseRequested: {
            const view = page.StackView.view
            if (view && view.currentItem === page)
                view.pop()
        }
    }
    StackView.onActivated: model.activated()
    Keys.onEscapePressed: (event) => { event.accepted = true; model.back() }
    Keys.onBackPressed: (event) => { event.accepted = true; model.back() }

    header: TitleBar { onBack: model.back() }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + Design.h(200)
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            x: Design.w(110)
            y: Design.h(160)
            width: parent.width - 2 * x
            spacing: Design.h(70)

            Text {
                objectName: "loginTitle"
                text: "欢迎登录"
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(110)
                font.bold: true
                color: "#111111"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: text === ""
            }
            RowLayout {
                Layout.fillWidth: true
                TextLink {
                    objectName: "goRegisterLink"
                    leadText: "没有账号？"
                    actionText: "立即注册"
                    onClicked: model.goRegister()
                }
                Item { Layout.fillWidth: true }
                TextLink {
                    objectName: "goResetLink"
                    actionText: "忘记密码"
                    onClicked: model.goResetPass()
                }
            }
            AccountField {
                id: email
                objectName: "emailField"
                Layout.fillWidth: true
                Layout.topMargin: Design.h(40)
                label: "输入邮箱"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                focus: true
                onAccepted: password.forceActiveFocus()
            }
            AccountField {
                id: password
                objectName: "passwordField"
                Layout.fillWidth: true
                label: "输入密码"
                secret: true
                onAccepted: model.login(email.text, password.text)
            }
            AccountButton {
                objectName: "loginButton"
                Layout.fillWidth: true
                Layout.topMargin: Design.h(60)
                text: "登录"
                onClicked: model.login(email.text, password.text)
            }
        }
    }

    PrivacySheet {
        id: privacy
        objectName: "loginPrivacySheet"
        onAgreed: model.agreeAndContinue()
        onClosed: model.dismissPrivacy()
    }
}
