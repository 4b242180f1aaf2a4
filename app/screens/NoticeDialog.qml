import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// The service's notice: its title and text (plain text, they come from the backend) and one
// button, "我知道了". A click beside it does not close it.
QelPopup {
    id: dialog
    property bool shown: false
    property string title
    property string text
    signal dismissed()

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 60, 340) : 320
    padding: 0
    background: Rectangle { color: "white"; radius: 12 }
    T.Overlay.modal: Rectangle { color: "#80000000" }
    onShownChanged: shown ? open() : close()
    onOpened: okButton.forceActiveFocus()

    contentItem: ColumnLayout {
        spacing: 0
        Text {
            objectName: dialog.objectName + "Title"
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: dialog.title
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 17
            font.bold: true
            color: "#111111"
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Flickable {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(body.implicitHeight, 320)
            Layout.margins: 20
            contentHeight: body.implicitHeight
            clip: true
            Text {
                id: body
                objectName: dialog.objectName + "Text"
                width: parent.width
                wrapMode: Text.Wrap
                text: dialog.text
                textFormat: Text.PlainText
                font.family: Design.fontFamily
                font.pixelSize: 15
                lineHeight: 1.2
                color: "#333333"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
        Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: "#ECECEC" }
        CenterTextButton {
            id: okButton
            objectName: dialog.objectName + "Ok"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            text: "我知道了"
            textSize: 15
            onClicked: dialog.dismissed()
        }
    }
}
