import QtQuick
import QtQuick.Controls.Basic
import Qel

// The main button of an account screen; Enter and Space press it too.
Button {
    id: control
    implicitHeight: Design.h(210)
    font.family: Design.fontFamily
    font.pixelSize: Design.sp(64)
    Accessible.role: Accessible.Button
    Accessible.onPressAction: clicked()
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    contentItem: Text {
        text: control.text
        font: control.font
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    FocusRing { shown: control.visualFocus }
    background: Rectangle {
        radius: height / 2
        color: control.down ? Qt.darker(Design.blue, 1.15) : Design.blue
        border.width: control.visualFocus ? 2 : 0
        border.color: Design.focusRing
    }
}
