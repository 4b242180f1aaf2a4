import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/resetPass".
Page {
    id: page
    objectName: "resetPassPage"
    // A screen reader says which screen this is after each navigation.
    title: "忘记密码"
    Accessible.name: title
    background: Rectangle { color: "white" }

    ResetPassPageModel {
        id: model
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
                objectName: "resetTitle"
                text: "忘记密码"
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(110)
                font.bold: true
                color: "#111111"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: text === ""
            }
            TextLink {
                objectName: "backToLoginLink"
                actionText: "立即登录"
                onClicked: page.close()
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
                label: "输入新密码"
                secret: true
                onAccepted: page.submit()
            }
            AccountButton {
                objectName: "confirmButton"
                Layout.fillWidth: true
                Layout.topMargin: Design.h(40)
                text: "确认"
                onClicked: page.submit()
            }
        }
    }
    function submit() {
        model.submit(email.text, codeRow.code, password.text)
    }
}
