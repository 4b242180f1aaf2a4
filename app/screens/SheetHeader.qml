import QtQuick
import QtQuick.Controls.Basic
import Qel

// The header of the selector sheets: the close button with the down arrow and the title.
Item {
    id: header
    signal closeClicked()
    height: Design.h(200)

    ToolButton {
        objectName: "sheetCloseButton"
        anchors.left: parent.left
        anchors.leftMargin: Design.w(40)
        anchors.verticalCenter: parent.verticalCenter
        width: Design.w(120)
        height: Design.w(120)
        background: Item {}
        contentItem: Image {
            source: "qrc:/qt/qml/Qel/assets/arrow_down.png"
            fillMode: Image.PreserveAspectFit
        }
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.onPressAction: clicked()
        Accessible.name: "关闭"
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        FocusRing { shown: parent.visualFocus }
        onClicked: header.closeClicked()
    }
    Text {
        anchors.centerIn: parent
        text: "节点选择"
        font.family: Design.fontFamily
        font.pixelSize: Design.sp(56)
        font.bold: true
        color: "#111111"
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
