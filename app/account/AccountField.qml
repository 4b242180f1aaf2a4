import QtQuick
import QtQuick.Controls.Basic
import Qel

// A text field of the account screens: its label stands inside it until something is typed.
TextField {
    id: field
    property string label
    property bool secret: false

    placeholderText: label
    placeholderTextColor: Design.secondaryText
    echoMode: secret ? TextInput.Password : TextInput.Normal
    passwordCharacter: "•"
    selectByMouse: true
    font.family: Design.fontFamily
    font.pixelSize: Design.sp(62)
    color: "#111111"
    leftPadding: Design.w(60)
    rightPadding: Design.w(60)
    implicitHeight: Design.h(210)
    Accessible.role: Accessible.EditableText
    Accessible.name: label
    Accessible.description: label
    background: Rectangle {
        radius: height / 2
        color: Design.lightGrey
        border.width: field.activeFocus ? 2 : 0
        border.color: Design.focusRing
    }
}
