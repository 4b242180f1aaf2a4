import QtQuick
import QtQuick.Controls.Basic
import Qel

// A screen's title bar: a back control on the left, the title in the middle and, when
// actionText is set, a text button on the right.
Rectangle {
    id: bar
    property alias title: label.text
    property bool showBack: true
    property url backIcon: "qrc:/qt/qml/Qel/assets/arrow_back.png"
    property string actionText: ""
    signal back()
    signal action()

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
        icon.source: bar.backIcon
        Accessible.role: Accessible.Button
        Accessible.onPressAction: clicked()
        Accessible.name: "返回"
        icon.width: 22
        icon.height: 22
        icon.color: "transparent"
        background: Item {}
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        FocusRing { shown: backButton.visualFocus }
        onClicked: bar.back()
    }
    Text {
        id: label
        textFormat: Text.PlainText
        anchors.centerIn: parent
        color: "#111111"
        font.family: Design.fontFamily
        font.pixelSize: 17
        font.bold: true
        Accessible.role: Accessible.Heading
        Accessible.name: text
        Accessible.ignored: text === ""
    }
    AbstractButton {
        id: actionButton
        objectName: "titleAction"
        visible: bar.actionText !== ""
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: actionLabel.implicitWidth + 12
        implicitHeight: 32
        text: bar.actionText
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: clicked()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: bar.action()
        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: actionButton.visualFocus ? 2 : 0
            border.color: Design.focusRing
        }
        contentItem: Text {
            id: actionLabel
            text: actionButton.text
            textFormat: Text.PlainText
            color: Design.blue
            font.family: Design.fontFamily
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: "#ECECEC"
    }
}
