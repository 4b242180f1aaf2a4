import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Qel

// The node row: the selected node (flag, name, congestion) or "选择连接节点"; a tap opens the
// node sheet.
Item {
    id: root
    objectName: "homeNode"
    property alias model: node
    implicitHeight: Design.h(150)

    HomeNodeModel {
        id: node
        onOpenSheet: sheet.open()
        onCloseSheet: sheet.close()
    }

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: Design.w(120)
        anchors.rightMargin: Design.w(120)
        radius: height / 2
        color: "white"
        Row {
            anchors.left: parent.left
            anchors.leftMargin: Design.w(80)
            anchors.verticalCenter: parent.verticalCenter
            spacing: Design.w(30)
            NodeFlag {
                objectName: "selectedFlag"
                visible: node.hasSelectedNode
                anchors.verticalCenter: parent.verticalCenter
                iconUrl: node.selectedNode.iconUrl || ""
            }
            Text {
                objectName: "nodeLabel"
                anchors.verticalCenter: parent.verticalCenter
                text: node.rowLabel
                textFormat: Text.PlainText
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(52)
                color: "#111111"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: text === ""
            }
            CongestionLabel {
                anchors.verticalCenter: parent.verticalCenter
                label: node.hasSelectedNode ? (node.selectedNode.congestionStateLabel || "") : ""
            }
        }
        Image {
            anchors.right: parent.right
            anchors.rightMargin: Design.w(60)
            anchors.verticalCenter: parent.verticalCenter
            width: Design.w(70); height: width
            source: "qrc:/qt/qml/Qel/assets/arrow_down.png"
            fillMode: Image.PreserveAspectFit
        }
        TapButton {
            objectName: "nodeRowArea"
            text: "节点: " + node.rowLabel
            Accessible.description: "选择连接节点"
            onClicked: node.tapRow()
        }
    }

    QelPopup {
        id: sheet
        objectName: "nodeSheet"
        width: parent ? parent.width : 0
        height: parent ? parent.height * 0.86 : 0
        x: 0
        y: parent ? parent.height - height : 0
        padding: 0
        background: Rectangle { color: "white"; radius: Design.w(40)
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: parent.radius; color: "white" } }

        SheetHeader {
            id: header
            width: parent.width
            onCloseClicked: sheet.close()
        }
        ListView {
            id: nodeListView
            objectName: "nodeListView"
            anchors.top: header.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            clip: true
            model: node.nodeList
            // Tab moves into the list at the chosen node; the arrows walk it.
            keyNavigationEnabled: true
            currentIndex: node.selectedIndex
            focus: true
            activeFocusOnTab: true
            Accessible.role: Accessible.List
            Accessible.name: "节点列表"
            // Shown, and kept shown, only while there is more list than sheet.
            ScrollBar.vertical: ScrollBar {
                id: nodeScrollBar
                objectName: "nodeScrollBar"
                policy: nodeListView.contentHeight > nodeListView.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
            }
            // "自动选择" above the nodes: each connect takes the one that answers fastest.
            header: RadioDelegate {
                objectName: "autoSelectRow"
                checkable: false
                checked: node.autoSelect
                indicator: Item {}
                width: ListView.view ? ListView.view.width - (nodeScrollBar.visible ? nodeScrollBar.width : 0) : 0
                height: Design.h(150)
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.RadioButton
                Accessible.name: "自动选择"
                Accessible.description: "连接时选择响应最快的节点"
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Keys.onSpacePressed: clicked()
                FocusRing { shown: parent.activeFocus; gap: -2 }
                onClicked: node.chooseAuto()
                contentItem: Item {
                    Text {
                        anchors.left: parent.left
                        anchors.leftMargin: Design.w(40)
                        anchors.verticalCenter: parent.verticalCenter
                        text: "自动选择"
                        textFormat: Text.PlainText
                        font.family: Design.fontFamily
                        font.pixelSize: Design.sp(50)
                        color: "#111111"
                    }
                    Rectangle {
                        anchors.right: parent.right
                        anchors.rightMargin: Design.w(60)
                        anchors.verticalCenter: parent.verticalCenter
                        width: Design.w(64); height: width; radius: width / 2
                        border.width: Math.max(1, Design.w(6))
                        border.color: node.autoSelect ? Design.blue : "#C8CCD6"
                        Rectangle {
                            anchors.centerIn: parent
                            width: parent.width / 2; height: width; radius: width / 2
                            color: Design.blue
                            visible: node.autoSelect
                        }
                    }
                }
            }
            // Radio rows: a screen reader says which node is the chosen one. The mark is drawn
            // in the row itself; a click chooses through the model, not by toggling.
            delegate: RadioDelegate {
                objectName: "nodeRow" + index
                checkable: false
                checked: !node.autoSelect && index === node.selectedIndex
                indicator: Item {}
                // Rows end where the scroll bar begins, so nothing of theirs lies under it.
                width: ListView.view.width - (nodeScrollBar.visible ? nodeScrollBar.width : 0)
                height: Design.h(150)
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.RadioButton
                Accessible.onPressAction: clicked()
                Accessible.name: modelData.name + (modelData.congestionStateLabel ? " " + modelData.congestionStateLabel : "")
                Accessible.description: modelData.pingText || ""
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Keys.onSpacePressed: clicked()
                // Inside the row: the sheet's edges would clip a ring drawn outside it.
                FocusRing { objectName: "nodeRowFocusRing"; shown: parent.activeFocus; gap: -1; x: 4; width: parent.width - 8 }
                onClicked: node.chooseRow(index)
                contentItem: Item {
                    Row {
                        anchors.left: parent.left
                        anchors.leftMargin: Design.w(40)
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: Design.w(30)
                        NodeFlag {
                            objectName: "rowFlag"
                            anchors.verticalCenter: parent.verticalCenter
                            iconUrl: modelData.iconUrl || ""
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.name
                            textFormat: Text.PlainText
                            font.family: Design.fontFamily
                            font.pixelSize: Design.sp(50)
                            color: "#111111"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            Accessible.ignored: text === ""
                        }
                        CongestionLabel {
                            objectName: "rowCongestion"
                            anchors.verticalCenter: parent.verticalCenter
                            label: modelData.congestionStateLabel || ""
                        }
                        // The handshake time, once measured.
                        Text {
                            objectName: "rowPing"
                            anchors.verticalCenter: parent.verticalCenter
                            text: modelData.pingText || ""
                            textFormat: Text.PlainText
                            font.family: Design.fontFamily
                            font.pixelSize: Design.sp(40)
                            color: text === "超时" ? "#C62828" : "#1A7F37"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    Rectangle {
                        objectName: (!node.autoSelect && index === node.selectedIndex) ? "nodeMarked" : ""
                        anchors.right: parent.right
                        anchors.rightMargin: Design.w(60)
                        anchors.verticalCenter: parent.verticalCenter
                        width: Design.w(64); height: width; radius: width / 2
                        border.width: Math.max(1, Design.w(6))
                        border.color: (!node.autoSelect && index === node.selectedIndex) ? Design.blue : "#C8CCD6"
                        Rectangle {
                            anchors.centerIn: parent
                            width: parent.width / 2; height: width; radius: width / 2
                            color: Design.blue
                            visible: (!node.autoSelect && index === node.selectedIndex)
                        }
                    }
                }
            }
        }
    }
}
