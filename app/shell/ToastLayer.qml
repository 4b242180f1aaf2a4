import QtQuick
import Qel

// The toasts of AppTool, stacked at the top centre of the window, each for its own 3 seconds.
Item {
    id: layer
    objectName: "toastLayer"

    Column {
        id: column
        y: Design.h(120)
        width: layer.width
        spacing: 8

        Repeater {
            model: AppTool.toasts
            delegate: Rectangle {
                id: toast
                objectName: "toast"
                required property string message
                required property bool isError
                readonly property real textSize: Design.sp(isError ? 48 : 54)
                readonly property real iconSize: Math.round(textSize * 1.4)
                readonly property real textWidth: Math.min(metrics.advanceWidth + 2, column.width - 100)

                x: (column.width - width) / 2
                width: 14 + iconSize + 8 + textWidth + 14
                height: Math.round(textSize * 1.5) + 18
                radius: Design.h(30)
                color: isError ? "#E1DFDC" : "#B4FB63"
                // Read out as soon as it appears.
                Accessible.role: Accessible.AlertMessage
                Accessible.name: message

                TextMetrics {
                    id: metrics
                    font: label.font
                    text: toast.message
                }
                Image {
                    x: 14
                    y: (toast.height - height) / 2
                    width: toast.iconSize
                    height: toast.iconSize
                    sourceSize: Qt.size(64, 64)
                    source: toast.isError ? "qrc:/qt/qml/Qel/assets/toast_error.png"
                                          : "qrc:/qt/qml/Qel/assets/toast_ok.png"
                }
                Text {
                    id: label
                    x: 14 + toast.iconSize + 8
                    width: toast.textWidth
                    height: toast.height
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    // Toasts carry the backend's messages: never read as markup.
                    textFormat: Text.PlainText
                    text: toast.message
                    color: "black"
                    font.family: Design.fontFamily
                    font.pixelSize: toast.textSize
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: text === ""
                }
            }
        }
    }
}
