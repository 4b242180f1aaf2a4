import QtQuick
import Qel

// The toasts of AppTool, stacked at the top centre of the window, each for its own 3 seconds.
Item {
    id: layer
    objectName: "toastLayer"

    Column {
        anchors.top: parent.top
        anchors.topMargin: Design.h(120)
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 8

        Repeater {
            model: AppTool.toasts
            delegate: Rectangle {
                objectName: "toast"
                required property string message
                required property bool isError
                readonly property real textSize: Design.sp(isError ? 48 : 54)

                anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                width: Math.min(layer.width - 40, row.implicitWidth + 32)
                height: row.implicitHeight + 18
                radius: Design.h(30)
                color: isError ? "#E1DFDC" : "#B4FB63"

                Row {
                    id: row
                    anchors.centerIn: parent
                    spacing: 8
                    Image {
                        anchors.verticalCenter: parent.verticalCenter
                        width: label.font.pixelSize * 1.3
                        height: width
                        sourceSize: Qt.size(64, 64)
                        source: isError ? "qrc:/qt/qml/Qel/assets/toast_error.png"
                                        : "qrc:/qt/qml/Qel/assets/toast_ok.png"
                    }
                    Text {
                        id: label
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, layer.width - 100)
                        text: message
                        color: "black"
                        wrapMode: Text.Wrap
                        font.family: Design.fontFamily
                        font.pixelSize: textSize
                    }
                }
            }
        }
    }
}
