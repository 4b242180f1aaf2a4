import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// "取消" and "确定" of a payment dialog; both do the same.
ColumnLayout {
    id: row
    required property var dialog
    property alias okButton: ok
    spacing: 0
    Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: "#ECECEC" }
    RowLayout {
        Layout.fillWidth: true
        Layout.preferredHeight: 48
        spacing: 0
        CenterTextButton {
            id: cancel
            objectName: row.dialog.objectName + "Cancel"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: "取消"
            textColor: "#666666"
            textSize: 15
            KeyNavigation.right: ok
            onClicked: row.dialog.closeByButton()
        }
        Rectangle { Layout.fillHeight: true; Layout.preferredWidth: 1; color: "#ECECEC" }
        CenterTextButton {
            id: ok
            objectName: row.dialog.objectName + "Ok"
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: "确定"
            textSize: 15
            KeyNavigation.left: cancel
            onClicked: row.dialog.closeByButton()
        }
    }
}
