import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Qel

// The routing-mode row; a tap opens the mode sheet.
Item {
    id: root
    objectName: "homeMode"
    property alias model: mode
    implicitHeight: Design.h(150)

    HomeModeModel { id: mode }
    function openSheet() { sheet.open() }

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: Design.w(120)
        anchors.rightMargin: Design.w(120)
        radius: height / 2
        color: "white"
        Text {
            objectName: "modeLabel"
            anchors.left: parent.left
            anchors.leftMargin: Design.w(80)
            anchors.verticalCenter: parent.verticalCenter
            text: mode.modeLabel
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: Design.sp(52)
            color: "#111111"
            Accessible.ignored: true
        }
        Image {
            anchors.right: parent.right
            anchors.rightMargin: Design.w(60)
            anchors.verticalCenter: parent.verticalCenter
            width: Design.w(70); height: width
            source: "qrc:/qt/qml/Qel/assets/arrow_down.png"
            fillMode: Image.PreserveAspectFit
        }
        TapButton {
            objectName: "modeRowArea"
            text: "模式: " + mode.modeLabel
            Accessible.description: "选择模式"
            onClicked: sheet.open()
        }
    }

    QelPopup {
        id: sheet
        objectName: "modeSheet"
        width: parent ? parent.width : 0
        height: parent ? parent.height * 0.30 : 0
        x: 0
        y: parent ? parent.height - height : 0
        padding: 0
        background: Rectangle { color: "white"; radius: Design.w(40)
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: parent.radius; color: "white" } }

        Column {
            anchors.fill: parent
            SheetHeader {
                width: parent.width
                onCloseClicked: sheet.close()
            }
            Repeater {
                model: [ { text: "  " + mode.labelFor(false), global: false }, { text: "  " + mode.labelFor(true), global: true } ]
                delegate: RadioDelegate {
                    id: row
                    objectName: modelData.global ? "modeGlobalRow" : "modeSmartRow"
                    width: sheet.width
                    height: Design.h(140)
                    leftPadding: Design.w(40)
                    text: modelData.text
                    font.family: Design.fontFamily
                    font.pixelSize: Design.sp(50)
                    checked: mode.isGlobal === modelData.global
                    focus: checked
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.RadioButton
                    Accessible.onPressAction: clicked()
                    Accessible.name: modelData.text.trim()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    FocusRing { shown: row.visualFocus; gap: -2 }
                    onClicked: { mode.choose(modelData.global); sheet.close() }
                    // The same radio mark as the node sheet's rows.
                    indicator: Rectangle {
                        x: row.width - width - Design.w(60)
                        anchors.verticalCenter: parent.verticalCenter
                        width: Design.w(64); height: width; radius: width / 2
                        border.width: Math.max(1, Design.w(6))
                        border.color: row.checked ? Design.blue : "#C8CCD6"
                        Rectangle {
                            anchors.centerIn: parent
                            width: parent.width / 2; height: width; radius: width / 2
                            color: Design.blue
                            visible: row.checked
                        }
                    }
                }
            }
        }
    }
}
