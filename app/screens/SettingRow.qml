import QtQuick
import QtQuick.Controls.Basic
import Qel

// A white row of the settings and about screens: a label on the left and, on the right, an
// arrow, a text, or a switch. Enter and Space click it.
AbstractButton {
    id: row
    property string label
    property string valueText: ""
    property bool arrow: true
    property bool hasSwitch: false
    property bool switchOn: false
    signal switchClicked()

    implicitHeight: 52
    text: label
    focusPolicy: Qt.StrongFocus
    Accessible.role: hasSwitch ? Accessible.CheckBox : Accessible.Button
    Accessible.name: label
    Accessible.checkable: hasSwitch
    Accessible.checked: switchOn
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: hasSwitch ? switchClicked() : clicked()
    Keys.onEnterPressed: hasSwitch ? switchClicked() : clicked()
    Keys.onSpacePressed: hasSwitch ? switchClicked() : clicked()

    background: Rectangle {
        color: row.down ? "#F7F8FC" : "white"
        border.width: row.visualFocus ? 1 : 0
        border.color: Design.blue
    }
    contentItem: Item {
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: row.label
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 15
            color: "#222222"
        }
        Text {
            visible: row.valueText !== ""
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: row.valueText
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 14
            color: Design.secondaryText
        }
        Image {
            visible: row.arrow && !row.hasSwitch && row.valueText === ""
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            source: "qrc:/qt/qml/Qel/assets/arrow_right.png"
            fillMode: Image.PreserveAspectFit
        }
        Switch {
            id: toggle
            objectName: "switch"
            visible: row.hasSwitch
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            checked: row.switchOn
            focusPolicy: Qt.NoFocus
            Accessible.ignored: true
            // The model decides the position; a click only asks for a flip.
            onToggled: {
                checked = Qt.binding(function() { return row.switchOn })
                row.switchClicked()
            }
        }
    }
}
