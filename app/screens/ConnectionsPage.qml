import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/connections": the tunnel's live connections, newest first, read once a second while
// the screen is shown. Each row: destination, the rule that matched, where it went, bytes and
// age, with "总是直连" and "总是代理" for its host.
Page {
    id: page
    objectName: "connectionsPage"
    title: "连接"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    ConnectionsPageModel { id: live }
    Component.onCompleted: live.start()
    Component.onDestruction: live.stop()
    // Not read while another screen covers this one.
    StackView.onDeactivated: live.stop()
    StackView.onActivated: live.start()

    header: TitleBar {
        title: "连接"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        TextField {
            id: filterField
            objectName: "connectionFilter"
            Layout.fillWidth: true
            placeholderText: "筛选：域名、地址、规则或去向"
            selectByMouse: true
            font.family: Design.fontFamily
            font.pixelSize: 14
            text: live.filter
            onTextEdited: live.filter = text
            Accessible.role: Accessible.EditableText
            Accessible.name: "筛选连接"
            background: Rectangle { radius: 6; color: "white"; border.width: filterField.activeFocus ? 1 : 0; border.color: Design.blue }
        }
        Text {
            objectName: "connectionSummary"
            text: live.summary
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 13
            color: Design.secondaryText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ListView {
            id: list
            objectName: "connectionList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            model: live.rows
            activeFocusOnTab: true
            keyNavigationEnabled: true
            Accessible.role: Accessible.List
            Accessible.name: "连接列表"
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                id: row
                required property int index
                required property string host
                required property string where
                required property string ruleText
                required property string route
                required property bool proxied
                required property string bytes
                required property string age
                required property bool ruleable
                objectName: "connectionRow" + index
                width: list.width
                height: 88
                radius: 8
                color: "white"
                Accessible.role: Accessible.ListItem
                Accessible.name: row.where + " " + row.route + " " + row.ruleText
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    anchors.leftMargin: 12
                    spacing: 2
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            Layout.fillWidth: true
                            text: row.where
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            font.family: Design.fontFamily
                            font.pixelSize: 15
                            color: "#222222"
                        }
                        Text {
                            objectName: "connectionRoute"
                            text: row.route
                            textFormat: Text.PlainText
                            font.family: Design.fontFamily
                            font.pixelSize: 13
                            font.bold: true
                            color: row.proxied ? Design.blue : "#1A7F37"
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        text: "规则：" + row.ruleText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: Design.fontFamily
                        font.pixelSize: 12
                        color: Design.secondaryText
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            Layout.fillWidth: true
                            text: row.bytes + "   " + row.age
                            textFormat: Text.PlainText
                            font.family: Design.fontFamily
                            font.pixelSize: 12
                            color: Design.secondaryText
                        }
                        DialogTextButton {
                            objectName: "alwaysDirect" + row.index
                            visible: row.ruleable
                            text: "总是直连"
                            textSize: 12
                            Accessible.name: "总是直连 " + row.host
                            onClicked: live.always(row.host, true)
                        }
                        DialogTextButton {
                            objectName: "alwaysProxy" + row.index
                            visible: row.ruleable
                            text: "总是代理"
                            textSize: 12
                            Accessible.name: "总是代理 " + row.host
                            onClicked: live.always(row.host, false)
                        }
                    }
                }
            }
        }
    }
}
