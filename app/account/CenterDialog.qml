import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// The user centre's confirmation dialog: title "提示", a text, "取消" and "确定".
QelPopup {
    id: dialog
    property alias message: messageText.text
    signal accepted()
    signal cancelled()

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 60, 320) : 300
    padding: 0
    onClosed: if (!acceptedNow) dialog.cancelled()
    onOpened: {
        acceptedNow = false
        okButton.forceActiveFocus()
    }
    property bool acceptedNow: false

    background: Rectangle { color: "white"; radius: 12 }
    T.Overlay.modal: Rectangle { color: "#80000000" }

    contentItem: ColumnLayout {
        spacing: 0
        Text {
            objectName: dialog.objectName + "Title"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            text: "提示"
            font.family: Design.fontFamily
            font.pixelSize: 17
            font.bold: true
            color: "#111111"
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Text {
            id: messageText
            objectName: dialog.objectName + "Text"
            Layout.fillWidth: true
            Layout.margins: 20
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 15
            color: "#333333"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: "#ECECEC" }
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            spacing: 0
            CenterTextButton {
                id: cancelButton
                objectName: dialog.objectName + "Cancel"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: "取消"
                textColor: "#666666"
                textSize: 15
                KeyNavigation.right: okButton
                onClicked: dialog.close()
            }
            Rectangle { Layout.fillHeight: true; Layout.preferredWidth: 1; color: "#ECECEC" }
            CenterTextButton {
                id: okButton
                objectName: dialog.objectName + "Ok"
                Layout.fillWidth: true
                Layout.fillHeight: true
                text: "确定"
                textSize: 15
                KeyNavigation.left: cancelButton
                onClicked: {
                    dialog.acceptedNow = true
                    dialog.accepted()
                    dialog.close()
                }
            }
        }
    }
}
