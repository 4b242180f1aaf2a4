import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/appListPage": the installed applications, each with a switch image; a click moves
// the application in or out of the excluded list.
Page {
    id: page
    objectName: "appListPage"
    // A screen reader says which screen this is after each navigation.
    title: "加速应用列表"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    AppListPageModel { id: appList }
    Component.onCompleted: appList.start()

    header: TitleBar {
        title: "加速应用列表"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    ListView {
        id: list
        objectName: "appList"
        anchors.fill: parent
        anchors.margins: 10
        spacing: 6
        clip: true
        model: appList.apps
        delegate: AbstractButton {
            id: row
            required property var modelData
            required property int index
            objectName: "appRow" + index
            width: list.width
            height: 60
            text: modelData.name
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.CheckBox
            Accessible.name: modelData.name
            Accessible.checkable: true
            Accessible.checked: !modelData.excluded
            Accessible.onPressAction: clicked()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: appList.toggle(index)
            background: Rectangle {
                radius: 8
                color: "white"
                border.width: row.visualFocus ? 1 : 0
                border.color: Design.blue
            }
            contentItem: RowLayout {
                spacing: 10
                Image {
                    Layout.leftMargin: 8
                    Layout.preferredWidth: Design.w(150)
                    Layout.preferredHeight: Design.w(150)
                    source: row.modelData.iconUrl
                    sourceSize.width: 64
                    sourceSize.height: 64
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Design.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                        color: "#111111"
                    }
                    Text {
                        Layout.fillWidth: true
                        text: row.modelData.packageName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.family: Design.fontFamily
                        font.pixelSize: 12
                        color: Design.secondaryText
                    }
                }
                Image {
                    objectName: "appSwitch" + row.index
                    Layout.rightMargin: 8
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 26
                    source: row.modelData.excluded ? "qrc:/qt/qml/Qel/assets/node_switch_unselect.png"
                                                   : "qrc:/qt/qml/Qel/assets/node_switch_select.png"
                    fillMode: Image.PreserveAspectFit
                }
            }
        }
    }
}
