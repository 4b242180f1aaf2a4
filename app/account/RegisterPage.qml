import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/register".
Page {
    id: page
    objectName: "registerPage"
    // A screen reader says which screen this is after each navigation.
    title: "注册"
    Accessible.name: title
    background: Rectangle { color: "white" }

    RegisterPageModel {
        id: model
        onPrivacyShownChanged: privacyShown ? privacy.open() : privacy.close()
        onCloseRequested: page.close()
    }
    function close() {
        const view = page.StackView.view
        if (view && view.currentItem === page)
            view.pop()
    }
    Keys.onEscapePressed: (event) => { event.accepted = true; page.close() }
    Keys.onBackPressed: (event) => { event.accepted = true; page.close() }

    header: TitleBar { onBack: page.close() }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + Design.h(200)
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            x: Design.w(110)
            y: Design.h(160)
            width: parent.width - 2 * x
            spacing: Design.h(60)

            Text {
                objectName: "registerTitle"
                text: "注册"
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(110)
                font.bold: true
                color: "#111111"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: text === ""
            }
            TextLink {
                objectName: "goLoginLink"
                leadText: "已有账号？"
                actionText: "立即登录"
                onClicked: model.goLogin()
            }
            AccountField {
                id: email
                objectName: "emailField"
                Layout.fillWidth: true
                Layout.topMargin: Design.h(30)
                label: "输入邮箱"
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                focus: true
            }
            CodeRow {
                id: codeRow
                Layout.fillWidth: true
                countdown: model.countdown
                onSendClicked: model.sendCode(email.text)
            }
            AccountField {
                id: password
                objectName: "passwordField"
                Layout.fillWidth: true
                label: "输入密码"
                secret: true
            }
            AccountField {
                id: oldAccount
                objectName: "oldAccountField"
                Layout.fillWidth: true
                label: "关联老账号(选填)"
                inputMethodHints: Qt.ImhDigitsOnly
                onAccepted: page.submit()
            }
            AccountButton {
                objectName: "registerButton"
                Layout.fillWidth: true
                Layout.topMargin: Design.h(40)
                text: "注册"
                onClicked: page.submit()
            }
        }
    }
    function submit() {
        model.submit(email.text, codeRow.code, password.text, oldAccount.text)
    }

    PrivacySheet {
        id: privacy
        objectName: "registerPrivacySheet"
        fullStop: true
        onAgreed: model.agreeAndContinue()
        onClosed: model.dismissPrivacy()
    }
}
