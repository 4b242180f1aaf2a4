import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/myDevice": the devices bound to the account, this machine marked, and "解绑" on the
// others. Device names come from the backend and are shown as plain text.
Page {
    id: page
    objectName: "myDevicePage"
    // A screen reader says which screen this is after each navigation.
    title: "登录设备"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    MyDevicePageModel { id: devices }
    Component.onCompleted: devices.start()

    header: TitleBar {
        title: "登录设备"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    ListView {
        id: list
        objectName: "deviceList"
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        clip: true
        model: devices.devices
        header: Text {
            objectName: "deviceHeader"
            width: list.width
            bottomPadding: 10
            topPadding: 2
            text: devices.headerText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Design.fontFamily
            font.pixelSize: 14
            color: devices.tooMany ? "#C62828" : "#666666"
        }
        delegate: Rectangle {
            id: row
            required property var modelData
            required property int index
            objectName: "deviceRow" + index
            width: list.width
            height: info.implicitHeight + 24
            radius: 10
            color: "white"

            Column {
                id: info
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.right: unbindButton.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 5
                Text {
                    objectName: "deviceName"
                    width: parent.width
                    text: row.modelData.nameLine
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    font.family: Design.fontFamily
                    font.pixelSize: 14
                    font.bold: true
                    color: "#111111"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: text === ""
                }
                Text {
                    width: parent.width
                    text: row.modelData.createLine
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Design.fontFamily
                    font.pixelSize: 12
                    color: "#666666"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: text === ""
                }
                Text {
                    width: parent.width
                    text: row.modelData.updateLine
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Design.fontFamily
                    font.pixelSize: 12
                    color: "#666666"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: text === ""
                }
            }
            AbstractButton {
                id: unbindButton
                objectName: "unbindButton" + row.index
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                width: 56
                height: 30
                text: "解绑"
                focusPolicy: row.modelData.isThisMachine ? Qt.NoFocus : Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: text + " " + row.modelData.deviceName
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: devices.unbind(row.index)
                background: Rectangle {
                    radius: height / 2
                    color: "transparent"
                    border.width: 1
                    border.color: row.modelData.isThisMachine ? "#BBBBBB" : "#F5A623"
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: -3
                        radius: height / 2
                        color: "transparent"
                        border.width: unbindButton.visualFocus ? 2 : 0
                        border.color: Design.focusRing
                    }
                }
                contentItem: Text {
                    text: unbindButton.text
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: Design.fontFamily
                    font.pixelSize: 13
                    color: row.modelData.isThisMachine ? "#AAAAAA" : "#B45309"
                }
            }
        }
    }
}
