import QtQuick
import QtQuick.Controls.Basic
import Qel

// Route "/": the home screen. The home view (mode and node rows, connect button, status) goes
// into homeArea.
Page {
    id: page
    objectName: "homePage"
    background: Rectangle { color: "white" }

    Text {
        id: title
        anchors.top: parent.top
        anchors.topMargin: Design.h(100)
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Qel"
        font.family: Design.fontFamily
        font.pixelSize: Design.sp(80)
        font.bold: true
        color: "#111111"
    }

    Item {
        id: homeArea
        objectName: "homeArea"
        anchors.top: title.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }
}
