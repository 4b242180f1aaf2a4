import QtQuick
import QtQuick.Controls.Basic
import Qel

// A text button: an optional grey lead-in followed by the action in the accent colour.
AbstractButton {
    id: control
    property string leadText
    property string actionText
    property real pixelSize: Design.sp(50)

    implicitWidth: label.implicitWidth
    implicitHeight: Math.max(label.implicitHeight, Design.h(120))
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Link
    Accessible.onPressAction: clicked()
    Accessible.name: leadText + actionText
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    contentItem: Text {
        id: label
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.StyledText
        font.family: Design.fontFamily
        font.pixelSize: control.pixelSize
        font.underline: control.visualFocus
        color: "#666666"
        // Fixed texts of the screen, never backend text.
        text: control.leadText + "<font color=\"" + Design.blue + "\">" + control.actionText + "</font>"
    }
    background: Item {}
    FocusRing { shown: control.visualFocus }
}
