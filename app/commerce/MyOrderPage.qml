import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/myOrder": the account's orders, newest as the backend gives them, with "复制",
// "取消订单" and "继续支付". Plan names come from the backend and are shown as plain text.
Page {
    id: page
    objectName: "myOrderPage"
    // A screen reader says which screen this is after each navigation.
    title: "订单列表"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    MyOrderPageModel { id: orders }
    Component.onCompleted: orders.start()

    header: TitleBar {
        title: "订单列表"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    Text {
        objectName: "orderMessage"
        anchors.centerIn: parent
        visible: orders.orders.length === 0
        text: orders.message
        textFormat: Text.PlainText
        font.family: Design.fontFamily
        font.pixelSize: 15
        color: Design.secondaryText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: text === ""
    }

    ListView {
        id: list
        objectName: "orderList"
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        clip: true
        model: orders.orders
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            objectName: "orderCard" + index
            width: list.width
            height: body.implicitHeight + 28
            radius: 12
            color: "white"

            ColumnLayout {
                id: body
                x: 14
                y: 14
                width: parent.width - 28
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    Layout.rightMargin: 40
                    TextEdit {
                        objectName: "orderNo" + card.index
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.WrapAnywhere
                        text: "订单号:\n" + card.modelData.orderNo
                        font.family: Design.fontFamily
                        font.pixelSize: 12
                        color: "#666666"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    CenterTextButton {
                        objectName: "copyButton" + card.index
                        text: "复制"
                        textSize: 13
                        Accessible.name: "复制 " + card.modelData.orderNo
                        onClicked: orders.copy(card.index)
                    }
                }
                RowLayout {
                    spacing: 8
                    Image {
                        Layout.preferredWidth: 22
                        Layout.preferredHeight: 22
                        source: "qrc:/qt/qml/Qel/assets/buyvip.png"
                        fillMode: Image.PreserveAspectFit
                    }
                    Text {
                        Layout.maximumWidth: body.width - 140
                        text: card.modelData.setMealName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.family: Design.fontFamily
                        font.pixelSize: 16
                        font.bold: true
                        color: "#222222"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        Accessible.ignored: text === ""
                    }
                }
                Text {
                    text: card.modelData.createLine
                    textFormat: Text.PlainText
                    font.family: Design.fontFamily
                    font.pixelSize: 12
                    color: Design.secondaryText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: text === ""
                }
                Text {
                    objectName: "payLine" + card.index
                    visible: card.modelData.payLine !== ""
                    text: card.modelData.payLine
                    textFormat: Text.PlainText
                    font.family: Design.fontFamily
                    font.pixelSize: 12
                    color: Design.secondaryText
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    Accessible.ignored: text === ""
                }
                RowLayout {
                    objectName: "orderButtons" + card.index
                    visible: card.modelData.showButtons
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    OrderButton {
                        objectName: "cancelOrder" + card.index
                        text: "取消订单"
                        fill: "#E4E6EB"
                        ink: "#555555"
                        onClicked: orders.cancel(card.index)
                    }
                    Item { Layout.fillWidth: true }
                    OrderButton {
                        objectName: "resumeOrder" + card.index
                        text: "继续支付"
                        fill: Design.blue
                        ink: "white"
                        onClicked: orders.resume(card.index)
                    }
                }
            }
            Text {
                objectName: "orderAmount" + card.index
                anchors.right: parent.right
                anchors.rightMargin: 14
                y: 74
                text: card.modelData.amountText
                textFormat: Text.PlainText
                font.family: Design.fontFamily
                font.pixelSize: 24
                font.bold: true
                color: "#C2410C"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: text === ""
            }
            Image {
                objectName: "orderBadge" + card.index
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 6
                width: 44
                height: 44
                fillMode: Image.PreserveAspectFit
                source: "qrc:/qt/qml/Qel/assets/" + card.modelData.badge + ".png"
            }
        }
    }

    PayConfirmDialog {
        objectName: "payConfirmDialog"
        shown: orders.confirmDialogOpen
        onButtonClosed: orders.closePayDialog(true)
        onOutsideClosed: orders.closePayDialog(false)
    }
}
