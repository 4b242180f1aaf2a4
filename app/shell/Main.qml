import QtQuick
import QtQuick.Controls.Basic

ApplicationWindow {
    id: root
    width: 420
    height: 700
    minimumWidth: 420
    maximumWidth: 420
    minimumHeight: 700
    maximumHeight: 700
    visible: true
    title: "Qel"
    font.family: "微软雅黑"

    Rectangle {
        anchors.fill: parent
        color: "#F5F7FB"
        Text {
            anchors.centerIn: parent
            text: "Qel"
            font.pixelSize: 36
            font.bold: true
            color: "#1F6FEB"
        }
    }
}
