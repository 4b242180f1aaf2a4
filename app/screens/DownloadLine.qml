import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// The update download at the bottom of the home view: "正在下载：NN.NN%" with a bar while it
// runs, the install button with a full bar once the file is in place, nothing otherwise.
Item {
    id: line
    objectName: "downloadLine"
    property var download
    signal installClicked()
    readonly property int dlState: download ? download.downloadState : 0
    implicitHeight: dlState === 1 || dlState === 2 ? column.implicitHeight : 0

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 4
        visible: line.dlState === 1 || line.dlState === 2

        Text {
            objectName: "downloadPercent"
            visible: line.dlState === 1
            Layout.alignment: Qt.AlignHCenter
            text: "正在下载：" + (line.download ? line.download.percentText : "0.00") + "%"
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: Design.sp(42)
            color: "#333333"
        }
        AbstractButton {
            id: installButton
            objectName: "installButton"
            visible: line.dlState === 2
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: installText.implicitWidth + 24
            implicitHeight: installText.implicitHeight + 8
            text: "下载完成，立即安装"
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: clicked()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: line.installClicked()
            background: Rectangle {
                radius: height / 2
                color: installButton.down ? "#3F5FE0" : Design.blue
                border.width: installButton.visualFocus ? 2 : 0
                border.color: "#1D2F80"
            }
            contentItem: Text {
                id: installText
                text: installButton.text
                textFormat: Text.PlainText
                color: "white"
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(42)
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }
        ProgressBar {
            objectName: "downloadBar"
            Layout.fillWidth: true
            Layout.preferredHeight: 4
            from: 0
            to: 1
            value: line.dlState === 2 ? 1 : (line.download ? line.download.progress : 0)
            Accessible.role: Accessible.ProgressBar
            Accessible.name: "下载进度"
            background: Rectangle { color: "#E3E7F5" }
            contentItem: Item {
                Rectangle {
                    width: parent.width * (line.dlState === 2 ? 1 : (line.download ? line.download.progress : 0))
                    height: parent.height
                    color: Design.blue
                }
            }
        }
    }
}
