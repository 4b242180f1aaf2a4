import QtQuick
import QtQuick.Controls.Basic
import Qel

// One coupon on its ticket: the amount, the threshold, the name and the end, with an optional
// corner badge. Coupon texts come from the backend and are shown as plain text.
AbstractButton {
    id: card
    property string amountText
    property string thresholdLine
    property string couponName
    property string endLine
    property bool dimmed: false
    property string badge: ""

    implicitHeight: 92
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: couponName + " " + amountText
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Image {
        source: card.dimmed ? "qrc:/qt/qml/Qel/assets/c_bg2.png" : "qrc:/qt/qml/Qel/assets/c_bg.png"
        fillMode: Image.Stretch
        Rectangle {
            anchors.fill: parent
            color: "transparent"
            radius: 10
            border.width: card.visualFocus ? 2 : 0
            border.color: Design.focusRing
        }
    }
    contentItem: Item {
        Column {
            id: amountColumn
            x: 12
            width: parent.width * 0.3 - 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: card.amountText
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Design.fontFamily
                font.pixelSize: 24
                font.bold: true
                color: card.dimmed ? Design.secondaryText : "#C2410C"
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: card.thresholdLine
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Design.fontFamily
                font.pixelSize: 11
                color: card.dimmed ? "#A8A8A8" : "#8C5A3C"
            }
        }
        Column {
            x: parent.width * 0.34
            width: parent.width * 0.66 - 40
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Text {
                width: parent.width
                text: card.couponName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Design.fontFamily
                font.pixelSize: 16
                font.bold: true
                color: card.dimmed ? "#8A8A8A" : "#222222"
            }
            Text {
                width: parent.width
                text: card.endLine
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Design.fontFamily
                font.pixelSize: 12
                color: Design.secondaryText
            }
        }
        Image {
            objectName: card.objectName + "Badge"
            visible: card.badge !== ""
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 4
            width: 44
            height: 44
            fillMode: Image.PreserveAspectFit
            source: card.badge === "" ? "" : "qrc:/qt/qml/Qel/assets/" + card.badge + ".png"
        }
    }
}
