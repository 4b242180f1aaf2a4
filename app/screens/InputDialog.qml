import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// A dialog with a title row and a close icon, one text field and one wide button. It stays
// open after the button; the field's text belongs to the screen that opens it.
Popup {
    id: dialog
    property string title
    property string hint
    property string buttonText
    property bool numeric: false
    property string text
    signal textEdited(string text)
    signal confirmed()

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 40, 340) : 300
    padding: 16
    onOpened: field.forceActiveFocus()
    background: Rectangle { color: "white"; radius: 12 }
    T.Overlay.modal: Rectangle { color: "#80000000" }

    contentItem: ColumnLayout {
        spacing: 14
        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                text: dialog.title
                textFormat: Text.PlainText
                font.family: Design.fontFamily
                font.pixelSize: 16
                font.bold: true
                color: "#111111"
            }
            AbstractButton {
                objectName: dialog.objectName + "Close"
                implicitWidth: 28
                implicitHeight: 28
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: "关闭"
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: dialog.close()
                background: Image { source: "qrc:/qt/qml/Qel/assets/close_mark.png"; fillMode: Image.PreserveAspectFit }
            }
        }
        TextField {
            id: field
            objectName: dialog.objectName + "Field"
            Layout.fillWidth: true
            placeholderText: dialog.hint
            text: dialog.text
            inputMethodHints: dialog.numeric ? Qt.ImhDigitsOnly : Qt.ImhNone
            validator: dialog.numeric ? digits : null
            onTextEdited: dialog.textEdited(text)
            selectByMouse: true
            font.family: Design.fontFamily
            font.pixelSize: 15
            Accessible.role: Accessible.EditableText
            Accessible.name: dialog.hint
            Keys.onReturnPressed: dialog.confirmed()
            Keys.onEnterPressed: dialog.confirmed()
            RegularExpressionValidator { id: digits; regularExpression: /[0-9]*/ }
            background: Rectangle { radius: 6; color: Design.lightGrey; border.width: field.activeFocus ? 1 : 0; border.color: Design.blue }
        }
        AccountButton {
            objectName: dialog.objectName + "Button"
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            text: dialog.buttonText
            font.pixelSize: 15
            onClicked: dialog.confirmed()
        }
    }
}
