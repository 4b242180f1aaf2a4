import QtQuick
import QtQuick.Templates as T
import Qel

// A transparent button over a row or a picture: the click area, the keyboard focus stop and the
// accessible button of what it covers. Space (by the template), Enter and Return press it.
T.AbstractButton {
    id: control
    // Corner radius of the focus ring; a round control sets half its size.
    property real ringRadius: 8
    anchors.fill: parent
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.onPressAction: clicked()
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    background: Item {}
    contentItem: Item {}
    FocusRing { shown: control.visualFocus; radius: control.ringRadius }
}
