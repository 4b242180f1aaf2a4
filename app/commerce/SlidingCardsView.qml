import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// The plan screen's content: one card per plan, the coupon row, the payment methods and the pay
// button. Plan, method and coupon texts come from the backend and are shown as plain text.
Item {
    id: view
    required property var model

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.bottomMargin: payButton.visible ? payButton.height + 24 : 0
        contentHeight: column.implicitHeight + 24
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            x: 14
            y: 12
            width: flick.width - 28
            spacing: 10

            Repeater {
                model: view.model.plans
                delegate: AbstractButton {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: "planCard" + index
                    Layout.fillWidth: true
                    implicitHeight: 76
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: modelData.name
                    Accessible.onPressAction: clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: view.model.selectPlan(index)
                    readonly property bool chosen: modelData.selected
                    readonly property color ink: chosen ? "white" : "#222222"
                    background: Rectangle {
                        radius: 12
                        color: card.chosen ? Design.blue : "white"
                        border.width: card.visualFocus ? 2 : 1
                        border.color: card.visualFocus ? "#1F3FD1" : (card.chosen ? Design.blue : "#E3E6EE")
                    }
                    contentItem: Item {
                        Column {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.right: prices.left
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 6
                            Text {
                                width: parent.width
                                text: card.modelData.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.family: Design.fontFamily
                                font.pixelSize: 17
                                font.bold: true
                                color: card.ink
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                Accessible.ignored: text === ""
                            }
                            Text {
                                objectName: "perDayLine" + card.index
                                visible: text !== ""
                                text: card.modelData.perDayLine
                                textFormat: Text.PlainText
                                font.family: Design.fontFamily
                                font.pixelSize: 12
                                color: card.chosen ? "#E8ECFF" : Design.secondaryText
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                Accessible.ignored: text === ""
                            }
                        }
                        Column {
                            id: prices
                            anchors.right: parent.right
                            anchors.rightMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                anchors.right: parent.right
                                text: card.modelData.priceText
                                textFormat: Text.PlainText
                                font.family: Design.fontFamily
                                font.pixelSize: 12
                                font.strikeout: true
                                color: card.chosen ? "#E8ECFF" : Design.secondaryText
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                Accessible.ignored: text === ""
                            }
                            Text {
                                anchors.right: parent.right
                                text: card.modelData.salePriceText
                                textFormat: Text.PlainText
                                font.family: Design.fontFamily
                                font.pixelSize: 20
                                font.bold: true
                                color: card.ink
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                Accessible.ignored: text === ""
                            }
                        }
                    }
                }
            }

            AbstractButton {
                id: couponRow
                objectName: "couponRow"
                visible: view.model.methods.length > 0
                Layout.fillWidth: true
                Layout.topMargin: 4
                implicitHeight: 48
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: "优惠券 " + view.model.couponLabel
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: view.model.openCouponSheet()
                background: Rectangle {
                    radius: 10
                    color: "white"
                    border.width: couponRow.visualFocus ? 2 : 0
                    border.color: Design.focusRing
                }
                contentItem: Item {
                    Text {
                        anchors.left: parent.left
                        anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: "优惠券"
                        font.family: Design.fontFamily
                        font.pixelSize: 15
                        color: "#222222"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        Accessible.ignored: text === ""
                    }
                    Text {
                        objectName: "couponLabel"
                        anchors.right: chevron.left
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        text: view.model.couponLabel
                        textFormat: Text.PlainText
                        font.family: Design.fontFamily
                        font.pixelSize: 14
                        color: "#C2410C"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        Accessible.ignored: text === ""
                    }
                    Text {
                        id: chevron
                        anchors.right: parent.right
                        anchors.rightMargin: 14
                        anchors.verticalCenter: parent.verticalCenter
                        text: "›"
                        font.pixelSize: 22
                        color: Design.secondaryText
                    }
                }
            }

            Text {
                Layout.topMargin: 6
                text: "付款方式"
                font.family: Design.fontFamily
                font.pixelSize: 15
                font.bold: true
                color: "#222222"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: text === ""
            }

            Repeater {
                model: view.model.methods
                delegate: RadioButton {
                    id: methodRow
                    required property var modelData
                    required property int index
                    objectName: "payMethod" + index
                    Layout.fillWidth: true
                    implicitHeight: 52
                    checked: modelData.checked
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData.name
                    Accessible.onPressAction: toggled()
                    Keys.onReturnPressed: toggled()
                    Keys.onEnterPressed: toggled()
                    onToggled: view.model.onChange(modelData.busiCode)
                    background: Rectangle {
                        radius: 10
                        color: methodRow.modelData.isDefault ? Design.paleBlue : "white"
                        border.width: methodRow.visualFocus ? 2 : 0
                        border.color: Design.focusRing
                    }
                    indicator: Rectangle {
                        x: methodRow.width - width - 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        radius: 10
                        border.width: 2
                        border.color: methodRow.checked ? Design.blue : "#C4C8D0"
                        Rectangle {
                            anchors.centerIn: parent
                            width: 10
                            height: 10
                            radius: 5
                            color: Design.blue
                            visible: methodRow.checked
                        }
                    }
                    contentItem: Item {
                        Rectangle {
                            id: iconBox
                            anchors.left: parent.left
                            anchors.leftMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            width: 28
                            height: 28
                            radius: 6
                            color: "#E6E8EE"
                            Image {
                                id: icon
                                anchors.fill: parent
                                fillMode: Image.PreserveAspectFit
                                asynchronous: true
                                // Only web addresses are loaded; anything else shows the built-in icon.
                                source: /^https?:\/\//i.test(methodRow.modelData.iconUrl)
                                        ? methodRow.modelData.iconUrl : "qrc:/qt/qml/Qel/assets/alipay.png"
                                onStatusChanged: if (status === Image.Error) source = "qrc:/qt/qml/Qel/assets/alipay.png"
                            }
                        }
                        Text {
                            anchors.left: iconBox.right
                            anchors.leftMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            text: methodRow.modelData.name
                            textFormat: Text.PlainText
                            font.family: Design.fontFamily
                            font.pixelSize: 15
                            color: "#222222"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            Accessible.ignored: text === ""
                        }
                    }
                }
            }
        }
    }

    AbstractButton {
        id: payButton
        objectName: "payButton"
        visible: view.model.methods.length > 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 14
        height: 50
        text: view.model.payButtonText
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: clicked()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        // The view model refuses a second order while one is being made.
        onClicked: view.model.doPay()
        background: Rectangle {
            radius: 25
            color: view.model.busy ? "#9AAAF5" : (payButton.down ? "#3F5FE6" : Design.blue)
            border.width: payButton.visualFocus ? 2 : 0
            border.color: Design.focusRing
        }
        contentItem: Text {
            text: payButton.text
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.family: Design.fontFamily
            font.pixelSize: 16
            font.bold: true
            color: "white"
        }
    }
}
