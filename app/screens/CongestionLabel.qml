import QtQuick
import Qel

// A node's congestion label: yellow while busy, else blue.
Text {
    property string label
    text: label
    textFormat: Text.PlainText
    visible: label !== ""
    // Dark amber and the accent blue: both 4.5:1 or more on the white rows.
    color: label === "繁忙" ? "#8A5A00" : Design.blue
    font.family: Design.fontFamily
    font.pixelSize: Design.sp(44)
    Accessible.role: Accessible.StaticText
    Accessible.name: text
    Accessible.ignored: text === ""
}
