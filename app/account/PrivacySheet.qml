import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Qel

// The privacy notice before a sign-in or a registration: a modal sheet from the bottom, 68 % of
// the window high, that cannot be dragged. Only "同意并继续" counts as agreement.
QelPopup {
    id: sheet
    // The registration screen's wording has a full stop before "具体要求包括".
    property bool fullStop: false
    signal agreed()

    parent: T.Overlay.overlay
    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? parent.width : 0
    height: parent ? Math.round(parent.height * 0.68) : 0
    x: 0
    y: parent ? parent.height - height : 0
    padding: 0
    enter: Transition {
        NumberAnimation { property: "y"; from: sheet.parent ? sheet.parent.height : 0; duration: 220; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "y"; to: sheet.parent ? sheet.parent.height : 0; duration: 180 }
    }
    background: Item {
        // Rounded at the top only: the lower corners are squared by a plain strip.
        Rectangle { anchors.fill: parent; radius: Design.w(60); color: "white" }
        Rectangle { anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom; height: Design.w(60); color: "white" }
    }

    component Para: Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.StyledText
        color: "#333333"
        font.family: Design.fontFamily
        font.pixelSize: Design.sp(46)
        lineHeight: 1.3
        Accessible.role: Accessible.StaticText
        Accessible.name: text.replace(/<[^>]*>/g, "")
    }

    contentItem: ColumnLayout {
        spacing: Design.h(36)
        Image {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Design.h(60)
            Layout.preferredWidth: Design.w(360)
            Layout.preferredHeight: Design.w(180)
            sourceSize: Qt.size(480, 240)
            fillMode: Image.PreserveAspectFit
            source: "qrc:/qt/qml/Qel/assets/qel-logo.png"
            Accessible.role: Accessible.Graphic
            Accessible.name: "Qel"
        }
        Text {
            objectName: "privacyTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "我们重视您的隐私"
            font.family: Design.fontFamily
            font.pixelSize: Design.sp(68)
            font.bold: true
            color: "#111111"
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Flickable {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: Design.w(90)
            Layout.rightMargin: Design.w(90)
            clip: true
            contentHeight: paras.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: paras
                width: parent.width
                spacing: Design.h(30)
                Para {
                    objectName: "privacyIntro"
                    text: sheet.fullStop
                          ? "因此，我们会完全透明化处理您同意提供的数据。我们仅按照最低的基本要求收集数据，以便为您提供顺畅稳定的VPN体验。具体要求包括："
                          : "因此，我们会完全透明化处理您同意提供的数据。我们仅按照最低的基本要求收集数据，以便为您提供顺畅稳定的VPN体验，具体要求包括："
                }
                Para { text: "服务器会记录<b>您的电子邮箱地址</b>，便于让您正常登录，帮助您修改密码，以及给您发送重要的服务通知。" }
                Para { text: "应用在请求服务时，会发送汇总的匿名应用使用数据，如<b>您的设备和操作系统版本</b>给服务器，便于高效的排除故障和改进我们的应用。" }
                Para { text: "除此之外，我们不再获取其他任何数据。我们不会记录您的在线活动和任何身份信息。我们将确保您的私人数据完全保持私密性。" }
            }
        }
        AccountButton {
            objectName: "agreeContinueButton"
            Layout.fillWidth: true
            Layout.leftMargin: Design.w(120)
            Layout.rightMargin: Design.w(120)
            Layout.bottomMargin: Design.h(80)
            text: "同意并继续"
            onClicked: sheet.agreed()
        }
    }
}
