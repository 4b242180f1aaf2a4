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

    // Dark enough for white text on it and for it as text on white (4.5:1).
    readonly property color blue: "#3A5BE0"
    // The keyboard focus ring: 7:1 against white and the grey page background.
    readonly property color focusRing: "#1F3FD1"
    // Secondary text: 4.5:1 or more on every page background.
    readonly property color secondaryText: "#666666"
    readonly property color paleBlue: "#F2F6FF"
    readonly property color lightGrey: "#F2F3F5"
    readonly property color amber: "#FFC107"

    function w(v) { return v * sx }
    function h(v) { return v * sy }
    function sp(v) { return v * sy }
}
