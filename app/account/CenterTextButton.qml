import QtQuick
import QtQuick.Controls.Basic
import Qel

// A flat text button of the user centre, clicked by mouse, Enter or Space.
AbstractButton {
    id: button
    property color textColor: Design.blue
    property real textSize: Design.sp(46)

    implicitWidth: label.implicitWidth + 16
    implicitHeight: Math.max(label.implicitHeight + 8, 30)
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 4
        color: button.down ? "#EEF1FF" : "transparent"
        border.width: button.visualFocus ? 2 : 0
        border.color: Design.focusRing
    }
    contentItem: Text {
        id: label
        text: button.text
        textFormat: Text.PlainText
        color: button.textColor
        font.family: Design.fontFamily
        font.pixelSize: button.textSize
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
