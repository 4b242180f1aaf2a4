import QtQuick
import QtQuick.Controls.Basic
import Qel

// A screen's title bar: a back control on the left and the title in the middle.
Rectangle {
    id: bar
    property alias title: label.text
    property bool showBack: true
    signal back()

    implicitHeight: 48
    color: "white"

    ToolButton {
        id: backButton
        objectName: "backButton"
        visible: bar.showBack
        anchors.left: parent.left
        anchors.leftMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        width: 40
        height: 40
        icon.source: "qrc:/qt/qml/Qel/assets/arrow_back.png"
        icon.width: 22
        icon.height: 22
        icon.color: "transparent"
        background: Item {}
        onClicked: bar.back()
    }
    Text {
        id: label
        anchors.centerIn: parent
        color: "#111111"
        font.family: Design.fontFamily
        font.pixelSize: 17
        font.bold: true
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: "#ECECEC"
    }
}
