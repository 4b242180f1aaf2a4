import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/signPage": the daily sign-in page. It shows the first day's card and sends nothing.
Page {
    id: page
    objectName: "signPage"
    // A screen reader says which screen this is after each navigation.
    title: "签到领会员"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    header: TitleBar {
        title: "签到领会员"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16
        RowLayout {
            spacing: 8
            Text { text: "签到领好礼"; font.family: Design.fontFamily; font.pixelSize: 18; font.bold: true; color: "#111111" }
            Text { text: "|  坚持签到福利更多"; font.family: Design.fontFamily; font.pixelSize: 13; color: Design.secondaryText }
        }
        GridLayout {
            columns: 5
            Layout.fillWidth: true
            Rectangle {
                objectName: "dayCard"
                Layout.columnSpan: 2
                Layout.preferredWidth: (page.width - 32) * 2 / 5
                Layout.preferredHeight: Layout.preferredWidth * 1.5
                radius: 8
                color: "white"
                border.color: "#E3E7F5"
                Accessible.role: Accessible.StaticText
                Accessible.name: "第1天 +1"
                Rectangle {
                    anchors.top: parent.top
                    anchors.right: parent.right
                    width: dayText.implicitWidth + 10
                    height: dayText.implicitHeight + 4
                    radius: 4
                    color: Design.paleBlue
                    Text { id: dayText; anchors.centerIn: parent; text: "第1天"; font.family: Design.fontFamily; font.pixelSize: 11; color: Design.blue }
                }
                Column {
                    anchors.centerIn: parent
                    spacing: 6
                    Image {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 44; height: 44
                        source: "qrc:/qt/qml/Qel/assets/gift.png"
                        fillMode: Image.PreserveAspectFit
                    }
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "+1"; font.family: Design.fontFamily; font.pixelSize: 16; font.bold: true; color: "#111111" }
                }
            }
        }
        AccountButton {
            objectName: "signButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            text: "签到"
            font.pixelSize: 15
        }
        Text {
            Layout.fillWidth: true
            text: "请输入您的邮箱，方便我们联系您"
            horizontalAlignment: Text.AlignHCenter
            font.family: Design.fontFamily
            font.pixelSize: 13
            color: Design.secondaryText
        }
        Item { Layout.fillHeight: true }
    }
}
