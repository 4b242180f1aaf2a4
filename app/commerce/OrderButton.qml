import QtQuick
import QtQuick.Controls.Basic
import Qel

// A rounded button of an order card, clicked by mouse, Enter or Space.
AbstractButton {
    id: button
    property color fill: Design.blue
    property color ink: "white"
    implicitWidth: 96
    implicitHeight: 34
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    FocusRing { shown: button.visualFocus }
    background: Rectangle {
        radius: height / 2
        color: button.down ? Qt.darker(button.fill, 1.1) : button.fill
        border.width: button.visualFocus ? 2 : 0
        border.color: Design.focusRing
    }
    contentItem: Text {
        text: button.text
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.family: Design.fontFamily
        font.pixelSize: 14
        color: button.ink
    }
}
