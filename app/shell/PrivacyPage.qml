import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Shown until the user has agreed once.
Page {
    id: page
    objectName: "privacyPage"
    // A screen reader says which screen this is after each navigation.
    title: "隐私政策"
    Accessible.name: title
    signal agreed()

    PrivacyPageModel { id: model }

    background: Rectangle { color: "white" }

    component Body: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: "#333333"
        font.family: Design.fontFamily
        font.pixelSize: 14
        lineHeight: 1.35
        textFormat: Text.PlainText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component Point: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        color: "#333333"
        font.family: Design.fontFamily
        font.pixelSize: 14
        lineHeight: 1.35
        textFormat: Text.StyledText
        Accessible.role: Accessible.StaticText
        Accessible.name: text.replace(/<[^>]*>/g, "")
    }
    component LinkText: AbstractButton {
        id: link
        signal activated()
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Link
        Accessible.onPressAction: clicked()
        Accessible.name: text
        Keys.onReturnPressed: activated()
        Keys.onEnterPressed: activated()
        onClicked: activated()
        background: Item {}
        contentItem: Text {
            text: link.text
            color: Design.blue
            font.family: Design.fontFamily
            font.pixelSize: 14
        }
        FocusRing { shown: link.visualFocus }
    }
    component ActionButton: Button {
        id: control
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 240
        Layout.preferredHeight: 40
        font.family: Design.fontFamily
        font.pixelSize: 15
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Button
        Accessible.onPressAction: clicked()
        Accessible.name: text
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        FocusRing { shown: control.visualFocus }
        contentItem: Text {
            text: control.text
            font: control.font
            color: model.acted ? "#9AA6C8" : "white"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            implicitWidth: 240
            implicitHeight: 40
            radius: 20
            color: model.acted ? Design.paleBlue : Design.blue
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 26
        anchors.rightMargin: 26
        anchors.topMargin: 34
        anchors.bottomMargin: 30
        spacing: 10

        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 6
            wrapMode: Text.Wrap
            text: "亲爱的用户，感谢您信任并使用Qel加速器!"
            color: "#111111"
            font.family: Design.fontFamily
            font.pixelSize: 17
            font.bold: true
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Body {
            text: "我们重视您的隐私，因此根据相关法律制定了《服务协议》和《隐私政策》，请您在点击同意之前仔细阅读并充分理解相关条款，重点内容将在下方说明，方便您了解自己的权益。"
        }
        Point { text: "<b>【重点】</b>我们将通过隐私政策向您说明：" }
        Point { text: "<b>1、</b>为了更好地为您提供服务，我们会根据您的授权内容，收集对应的必要信息（例如注册需要的手机号码、设备信息等）。" }
        Point { text: "<b>2、</b>未经您的同意，我们不会将上述信息共享给第三方或用于您未授权的其他用途。" }
        Body { text: "Qel将会一如既往坚守使命，为您提供更优质的加速服务！" }
        Row {
            spacing: 12
            LinkText {
                objectName: "termsLink"
                text: "《服务条款》"
                onActivated: model.openTerms()
            }
            LinkText {
                objectName: "privacyLink"
                text: "《隐私政策》"
                onActivated: model.openPrivacy()
            }
        }

        Item { Layout.fillHeight: true }

        ActionButton {
            objectName: "agreeButton"
            focus: true
            text: "同意并继续"
            onClicked: if (model.agree()) page.agreed()
        }
        ActionButton {
            objectName: "refuseButton"
            text: "不同意并退出"
            onClicked: model.refuse()
        }
    }
}
