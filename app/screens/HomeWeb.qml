import QtQuick
import QtQuick.Controls.Basic
import Qel

// The home view's hot-sites row: opens the hot-sites page in a sheet from the bottom.
AbstractButton {
    id: row
    objectName: "homeWeb"
    text: "国外热门网址"
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    HomeWebModel { id: hot }
    onClicked: NavigatorUtil.goHomeWeb(hot.address)

    background: Rectangle {
        radius: height / 2
        color: row.down ? "#E6EDFF" : Design.paleBlue
        border.width: row.visualFocus ? 1 : 0
        border.color: Design.blue
    }
    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: 4
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: row.text
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(46)
                color: Design.blue
            }
            Image {
                anchors.verticalCenter: parent.verticalCenter
                width: Design.w(60)
                height: Design.w(60)
                source: "qrc:/qt/qml/Qel/assets/arrow_down.png"
                fillMode: Image.PreserveAspectFit
            }
        }
    }
}
