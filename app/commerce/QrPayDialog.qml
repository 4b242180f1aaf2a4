import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// The QR-code payment: which app to scan with, the code of the payment address, the order number.
PayDialogBase {
    id: dialog
    property string qrSource
    property string payText
    property string payImage
    property string orderLine
    onOpened: buttons.okButton.forceActiveFocus()
    contentItem: ColumnLayout {
        spacing: 0
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            spacing: 8
            Image {
                objectName: dialog.objectName + "AppImage"
                Layout.preferredWidth: 26
                Layout.preferredHeight: 26
                fillMode: Image.PreserveAspectFit
                source: dialog.payImage === "" ? "" : "qrc:/qt/qml/Qel/assets/" + dialog.payImage + ".png"
            }
            Text {
                objectName: dialog.objectName + "AppText"
                text: dialog.payText
                textFormat: Text.PlainText
                font.family: Design.fontFamily
                font.pixelSize: 15
                color: "#333333"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                Accessible.ignored: text === ""
            }
        }
        Image {
            objectName: dialog.objectName + "Code"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 12
            Layout.preferredWidth: 240
            Layout.preferredHeight: 240
            source: dialog.qrSource
            smooth: false
            fillMode: Image.PreserveAspectFit
            Accessible.role: Accessible.Graphic
            Accessible.name: "支付二维码"
        }
        Text {
            objectName: dialog.objectName + "Order"
            Layout.fillWidth: true
            Layout.margins: 14
            horizontalAlignment: Text.AlignHCenter
            text: dialog.orderLine
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            font.family: Design.fontFamily
            font.pixelSize: 13
            color: "#555555"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: text === ""
        }
        PayDialogButtons {
            id: buttons
            Layout.fillWidth: true
            dialog: dialog
        }
    }
}
