import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// The coupons offered on the home screen: "领取优惠券", a grid of three columns of tiles and
// "领取". The close image and "领取" both just close it; a click beside it does not.
QelPopup {
    id: dialog
    property bool shown: false
    property var coupons: []
    signal dismissed()

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.NoAutoClose
    anchors.centerIn: parent
    readonly property real windowWidth: parent ? parent.width : 420
    readonly property real tileWidth: windowWidth * 0.24
    width: tileWidth * 3 + 2 * 8 + 40
    padding: 0
    background: Rectangle {
        radius: 16
        gradient: Gradient {
            GradientStop { position: 0; color: "#FFF1E6" }
            GradientStop { position: 1; color: "#FFFFFF" }
        }
    }
    T.Overlay.modal: Rectangle { color: "#80000000" }
    onShownChanged: shown ? open() : close()
    onOpened: claimButton.forceActiveFocus()

    contentItem: Item {
      implicitHeight: column.implicitHeight
      ColumnLayout {
        id: column
        width: parent.width
        spacing: 14
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 22
            text: "领取优惠券"
            font.family: Design.fontFamily
            font.pixelSize: 20
            font.bold: true
            color: "#C2410C"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: text === ""
        }
        GridLayout {
            objectName: "offerGrid"
            Layout.alignment: Qt.AlignHCenter
            columns: 3
            rowSpacing: 8
            columnSpacing: 8
            Repeater {
                model: dialog.coupons
                delegate: Image {
                    required property var modelData
                    required property int index
                    objectName: "offerTile" + index
                    Layout.preferredWidth: dialog.tileWidth
                    Layout.preferredHeight: dialog.tileWidth * 6 / 5
                    source: "qrc:/qt/qml/Qel/assets/coupon_bg.png"
                    fillMode: Image.Stretch
                    Text {
                        anchors.centerIn: parent
                        anchors.verticalCenterOffset: -parent.height * 0.1
                        width: parent.width - 8
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        text: parent.modelData.amountText
                        textFormat: Text.PlainText
                        font.family: Design.fontFamily
                        font.pixelSize: 22
                        font.bold: true
                        color: "white"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        Accessible.ignored: text === ""
                    }
                }
            }
        }
        AbstractButton {
            id: claimButton
            objectName: "offerClaim"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 20
            implicitWidth: 180
            implicitHeight: 44
            text: "领取"
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: text
            Accessible.onPressAction: clicked()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: dialog.dismissed()
            background: Rectangle {
                radius: 22
                color: claimButton.down ? "#9A3412" : "#C2410C"
                border.width: claimButton.visualFocus ? 2 : 0
                border.color: Design.focusRing
            }
            contentItem: Text {
                text: claimButton.text
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.family: Design.fontFamily
                font.pixelSize: 17
                font.bold: true
                color: "white"
            }
        }
      }

      AbstractButton {
        objectName: "offerClose"
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 8
        width: 30
        height: 30
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.name: "关闭"
        Accessible.onPressAction: clicked()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: dialog.dismissed()
        background: Image { source: "qrc:/qt/qml/Qel/assets/round_close.png"; fillMode: Image.PreserveAspectFit }
      }
    }
}
