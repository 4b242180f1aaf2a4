import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// "是否支付成功": shown while the payment page is open in the browser.
PayDialogBase {
    id: dialog
    onOpened: buttons.okButton.forceActiveFocus()
    contentItem: ColumnLayout {
        spacing: 0
        Text {
            objectName: dialog.objectName + "Title"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            text: "是否支付成功"
            font.family: Design.fontFamily
            font.pixelSize: 17
            font.bold: true
            color: "#111111"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: text === ""
        }
        Text {
            Layout.fillWidth: true
            Layout.margins: 20
            horizontalAlignment: Text.AlignHCenter
            text: "确认已经支付成功？"
            font.family: Design.fontFamily
            font.pixelSize: 15
            color: "#333333"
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
