import QtQuick
import Qel

// The keyboard focus mark: a dark ring just outside the focused control, drawn on the page's
// background so it stays visible whatever the control's own colour.
Rectangle {
    property Item target: parent
    property bool shown: target ? target.activeFocus : false
    property real gap: 3
    x: -gap
    y: -gap
    width: target ? target.width + 2 * gap : 0
    height: target ? target.height + 2 * gap : 0
    radius: Math.min(height / 2, 8)
    color: "transparent"
    border.width: 2
    border.color: Design.focusRing
    visible: shown
    z: 100
    Accessible.ignored: true
}
