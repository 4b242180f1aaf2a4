import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// The code field and its send button, which shows the countdown while one runs.
RowLayout {
    id: row
    property var countdown
    readonly property alias code: field.text
    signal sendClicked()
    spacing: Design.w(40)

    AccountField {
        id: field
        objectName: "codeField"
        Layout.fillWidth: true
        label: "输入验证码"
        inputMethodHints: Qt.ImhDigitsOnly
    }
    Button {
        id: send
        objectName: "sendCodeButton"
        Layout.preferredWidth: Design.w(420)
        Layout.preferredHeight: Design.h(210)
        enabled: row.countdown ? row.countdown.canSend : true
        text: row.countdown ? row.countdown.label : "发送验证码"
        font.family: Design.fontFamily
        font.pixelSize: Design.sp(52)
        Accessible.role: Accessible.Button
        Accessible.onPressAction: clicked()
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: row.sendClicked()
        FocusRing { shown: send.visualFocus }
        contentItem: Text {
            text: send.text
            font: send.font
            color: send.enabled ? "white" : "#8A93B5"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: height / 2
            color: send.enabled ? (send.down ? Qt.darker(Design.blue, 1.15) : Design.blue) : Design.paleBlue
            border.width: send.visualFocus ? 2 : 0
            border.color: Design.focusRing
        }
    }
}
