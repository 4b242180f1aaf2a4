pragma Singleton
import QtQuick

// Sizes of the screens are design units of a 1500 x 3248 canvas: widths scale with the window's
// width, heights and text sizes with its height.
QtObject {
    property real windowWidth: 420
    property real windowHeight: 700
    readonly property real sx: windowWidth / 1500
    readonly property real sy: windowHeight / 3248
    readonly property string fontFamily: "微软雅黑"

    readonly property color blue: "#5575FC"
    readonly property color paleBlue: "#F2F6FF"
    readonly property color lightGrey: "#F2F3F5"
    readonly property color amber: "#FFC107"

    function w(v) { return v * sx }
    function h(v) { return v * sy }
    function sp(v) { return v * sy }
}
