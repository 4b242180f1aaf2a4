import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/antiLost": the anti-loss QR code of the remote configuration and saving it into the
// Pictures folder. Empty until the configuration names a picture.
Page {
    id: page
    objectName: "antiLostPage"
    // A screen reader says which screen this is after each navigation.
    title: "防丢失二维码"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    AntiLostPageModel { id: antiLost }

    header: TitleBar {
        title: "防丢失二维码"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 40
        spacing: 24
        visible: antiLost.link !== ""

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Design.w(1000)
            Layout.preferredHeight: Design.w(1000)
            radius: 12
            color: "white"
            clip: true
            Image {
                id: code
                objectName: "antiLostImage"
                anchors.fill: parent
                anchors.margins: 8
                source: antiLost.link
                cache: true
                asynchronous: true
                fillMode: Image.PreserveAspectFit
                Accessible.role: Accessible.Graphic
                Accessible.name: "防丢失二维码"
            }
            Image {
                anchors.fill: parent
                visible: code.status === Image.Error
                source: "qrc:/qt/qml/Qel/assets/geren_bg.png"
                fillMode: Image.PreserveAspectCrop
            }
        }
        AccountButton {
            objectName: "saveButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            text: "保存二维码到相册"
            font.pixelSize: 15
            onClicked: antiLost.save()
        }
    }
}
