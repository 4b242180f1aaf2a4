import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// The update dialogs (optional offer, forced offer, retry): a title, a text, "取消" on the left
// and "确定" on the right. A click outside closes it without any other effect.
Popup {
    id: dialog
    objectName: "upgradeDialog"
    property var upgrade
    // Set before a button closes the dialog, so the close is not taken for a click outside.
    property bool answered: false

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 60, 320) : 300
    padding: 0
    onOpened: {
        answered = false
        okButton.forceActiveFocus()
    }
    onClosed: if (!answered && upgrade) upgrade.dialogDismiss()

    background: Rectangle { color: "white"; radius: 12 }
    T.Overlay.modal: Rectangle { color: "#80000000" }

    contentItem: ColumnLayout {
        spacing: 0
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.upgrade ? dialog.upgrade.dialogTitle : ""
        Accessible.description: dialog.upgrade ? dialog.upgrade.dialogText : ""
        Text {
            objectName: "upgradeDialogTitle"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            text: dialog.upgrade ? dialog.upgrade.dialogTitle : ""
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 17
            font.bold: true
            color: "#111111"
        }
        Text {
            objectName: "upgradeDialogText"
            Layout.fillWidth: true
            Layout.margins: 20
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.upgrade ? dialog.upgrade.dialogText : ""
            font.family: Design.fontFamily
            font.pixelSize: 15
            lineHeight: 1.2
            color: "#333333"
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: "#ECECEC" }
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            spacing: 0
            DialogTextButton {
                id: cancelButton
                objectName: "upgradeCancel"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: "取消"
                textColor: "#666666"
                KeyNavigation.right: okButton
                onClicked: {
                    dialog.answered = true
                    dialog.close()
                    dialog.upgrade.dialogCancel()
                }
            }
            Rectangle { Layout.fillHeight: true; Layout.preferredWidth: 1; color: "#ECECEC" }
            DialogTextButton {
                id: okButton
                objectName: "upgradeOk"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: "确定"
                KeyNavigation.left: cancelButton
                onClicked: {
                    dialog.answered = true
                    dialog.close()
                    dialog.upgrade.dialogConfirm()
                }
            }
        }
    }
}
