import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Qel

// Route "/feedback": contact address, suggestion, screenshots (uploaded as soon as chosen),
// feedback types and "确定".
Page {
    id: page
    objectName: "feedbackPage"
    // A screen reader says which screen this is after each navigation.
    title: "意见反馈"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    FeedbackPageModel { id: feedback }
    Component.onCompleted: feedback.start()

    header: TitleBar {
        title: "意见反馈"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    FileDialog {
        id: picker
        objectName: "imagePicker"
        title: "选择图片"
        fileMode: FileDialog.OpenFile
        nameFilters: ["图片 (*.jpg *.jpeg *.png *.bmp *.webp *.gif *.tif *.tiff *.apng)"]
        onAccepted: feedback.addImage(selectedFile.toString())
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        ColumnLayout {
            id: column
            x: 16
            y: 12
            width: parent.width - 32
            spacing: 8

            Label { text: "您的邮箱："; font.family: Design.fontFamily; font.pixelSize: 14; color: "#333333" }
            TextField {
                id: contactField
                objectName: "contactField"
                Layout.fillWidth: true
                placeholderText: "email"
                text: feedback.contact
                onTextEdited: feedback.contact = text
                selectByMouse: true
                font.family: Design.fontFamily
                font.pixelSize: 14
                Accessible.role: Accessible.EditableText
                Accessible.name: "您的邮箱"
                background: Rectangle { radius: 6; color: "white"; border.width: contactField.activeFocus ? 1 : 0; border.color: Design.blue }
            }
            Label { text: "您的建议："; font.family: Design.fontFamily; font.pixelSize: 14; color: "#333333" }
            TextArea {
                id: adviseField
                objectName: "adviseField"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(96, implicitHeight)
                placeholderText: "请描述您遇到的问题和意见，若功能异\n常，上传页面截图可以更快的解决哦！"
                text: feedback.advise
                onTextChanged: if (text !== feedback.advise) feedback.advise = text
                wrapMode: TextEdit.Wrap
                selectByMouse: true
                textFormat: TextEdit.PlainText
                font.family: Design.fontFamily
                font.pixelSize: 14
                KeyNavigation.priority: KeyNavigation.BeforeItem
                KeyNavigation.tab: addTile
                Accessible.role: Accessible.EditableText
                Accessible.name: "您的建议"
                background: Rectangle { radius: 6; color: "white"; border.width: adviseField.activeFocus ? 1 : 0; border.color: Design.blue }
            }

            GridLayout {
                objectName: "imageGrid"
                Layout.fillWidth: true
                columns: 4
                columnSpacing: 8
                rowSpacing: 8
                Repeater {
                    model: feedback.images
                    delegate: Rectangle {
                        id: tile
                        required property string modelData
                        required property int index
                        objectName: "imageTile" + index
                        Layout.preferredWidth: (column.width - 24) / 4
                        Layout.preferredHeight: Layout.preferredWidth
                        radius: 6
                        color: "white"
                        clip: true
                        Image {
                            id: shot
                            anchors.fill: parent
                            source: tile.modelData
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                        }
                        BusyIndicator { anchors.centerIn: parent; running: shot.status === Image.Loading; width: 24; height: 24 }
                        Text {
                            anchors.centerIn: parent
                            visible: shot.status === Image.Error
                            text: "!"
                            font.pixelSize: 20
                            color: "#C62828"
                        }
                        AbstractButton {
                            objectName: "removeImage" + tile.index
                            anchors.top: parent.top
                            anchors.right: parent.right
                            width: 22
                            height: 22
                            focusPolicy: Qt.StrongFocus
                            Accessible.role: Accessible.Button
                            Accessible.name: "删除图片" + (tile.index + 1)
                            Accessible.onPressAction: clicked()
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            onClicked: feedback.removeImage(tile.modelData)
                            background: Image { source: "qrc:/qt/qml/Qel/assets/close_mark.png"; fillMode: Image.PreserveAspectFit }
                        }
                    }
                }
                AbstractButton {
                    id: addTile
                    objectName: "addImageTile"
                    Layout.preferredWidth: (column.width - 24) / 4
                    Layout.preferredHeight: Layout.preferredWidth
                    text: "图片/视频"
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.Button
                    Accessible.name: "添加图片"
                    Accessible.onPressAction: clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: picker.open()
                    background: Rectangle {
                        radius: 6
                        color: "white"
                        border.width: addTile.visualFocus ? 1 : 0
                        border.color: Design.blue
                    }
                    contentItem: Column {
                        spacing: 2
                        topPadding: 8
                        Image {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: addTile.width * 0.4
                            height: width
                            source: "qrc:/qt/qml/Qel/assets/camera.png"
                            fillMode: Image.PreserveAspectFit
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: addTile.text
                            font.family: Design.fontFamily
                            font.pixelSize: 11
                            color: Design.secondaryText
                        }
                    }
                }
            }

            Label { text: "反馈类型："; font.family: Design.fontFamily; font.pixelSize: 14; color: "#333333" }
            GridLayout {
                Layout.fillWidth: true
                columns: 3
                // Label indexes in screen order: 节点问题 速度问题 稳定性 / 产品问题 充值问题 其他.
                Repeater {
                    model: [0, 3, 1, 2, 4, 5]
                    delegate: CheckBox {
                        required property int modelData
                        objectName: "type" + modelData
                        Layout.fillWidth: true
                        text: feedback.typeLabel(modelData)
                        font.family: Design.fontFamily
                        font.pixelSize: 13
                        checked: feedback.typeChecked(modelData)
                        onToggled: feedback.setTypeChecked(modelData, checked)
                        Accessible.role: Accessible.CheckBox
                        Accessible.name: text
                        // toggle() alone moves the box but not the type the model sends.
                        Keys.onReturnPressed: { toggle(); toggled() }
                        Keys.onEnterPressed: { toggle(); toggled() }
                    }
                }
            }
            AccountButton {
                objectName: "sendButton"
                Layout.fillWidth: true
                Layout.topMargin: 12
                Layout.preferredHeight: 44
                text: "确定"
                font.pixelSize: 16
                onClicked: feedback.send()
            }
        }
    }
}
