import QtQuick
import Qel

// A node's congestion label: yellow while busy, else blue.
Text {
    property string label
    text: label
    visible: label !== ""
    color: label === "繁忙" ? "#FBD033" : "#5575FC"
    font.family: Design.fontFamily
    font.pixelSize: Design.sp(44)
}
