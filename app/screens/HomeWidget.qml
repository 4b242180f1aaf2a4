import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Qel

// The home view: account buttons, mode and node rows, the connect button and the status.
Rectangle {
    id: root
    objectName: "homeWidget"
    color: "#F5F6FA"
    property alias widget: widget

    HomeWidgetModel {
        id: widget
        onNoticeShownChanged: noticeShown ? notice.open() : notice.close()
    }
    Component.onCompleted: widget.start()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item { Layout.preferredHeight: Design.h(100) }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: Design.w(80)
            Layout.rightMargin: Design.w(80)
            ToolButton {
                objectName: "vipButton"
                Layout.preferredWidth: Design.w(120); Layout.preferredHeight: Design.w(120)
                background: Item {}
                contentItem: Image { source: "qrc:/qt/qml/Qel/assets/nav_vip2.png"; fillMode: Image.PreserveAspectFit }
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.onPressAction: clicked()
                Accessible.name: "购买套餐"
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                FocusRing { shown: parent.visualFocus }
                onClicked: SignInGuards.forPlan()
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Qel"
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(80)
                font.bold: true
                color: "#111111"
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            ToolButton {
                objectName: "mineButton"
                Layout.preferredWidth: Design.w(120); Layout.preferredHeight: Design.w(120)
                background: Item {}
                contentItem: Image { source: "qrc:/qt/qml/Qel/assets/nav_mine2.png"; fillMode: Image.PreserveAspectFit }
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.onPressAction: clicked()
                Accessible.name: "个人中心"
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                FocusRing { shown: parent.visualFocus }
                onClicked: SignInGuards.forUserCerter()
            }
        }
        Item { Layout.preferredHeight: Design.h(120) }
        HomeMode { Layout.fillWidth: true; Layout.preferredHeight: Design.h(150) }
        Item { Layout.preferredHeight: Design.h(80) }
        HomeNode { Layout.fillWidth: true; Layout.preferredHeight: Design.h(150) }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Image {
                id: connectButton
                objectName: "connectButton"
                anchors.centerIn: parent
                width: Math.min(parent.height * 0.9, root.width * 0.86)
                height: width
                fillMode: Image.PreserveAspectFit
                source: widget.stopLook ? "qrc:/qt/qml/Qel/assets/stopvpn.png"
                                        : "qrc:/qt/qml/Qel/assets/startvpn.png"
                TapButton {
                    objectName: "connectArea"
                    ringRadius: width / 2
                    // Named by what a press does now.
                    text: widget.stopLook ? "断开连接" : "连接"
                    Accessible.description: widget.statusLabel
                    onClicked: widget.connectClicked()
                }
            }
        }
        Text {
            objectName: "statusLabel"
            Layout.alignment: Qt.AlignHCenter
            text: widget.statusLabel
            font.family: Design.fontFamily
            font.pixelSize: Design.sp(60)
            color: "#333333"
            // The name follows the text, so a screen reader hears every change of state.
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        // The current rates while connected; the line keeps its height when empty.
        Text {
            objectName: "trafficText"
            Layout.alignment: Qt.AlignHCenter
            text: widget.trafficText
            font.family: Design.fontFamily
            font.pixelSize: Design.sp(40)
            color: Design.secondaryText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: text === ""
        }
        // The live connections, while connected (the rates line shows only then).
        DialogTextButton {
            objectName: "connectionsButton"
            Layout.alignment: Qt.AlignHCenter
            visible: widget.trafficText !== ""
            text: "连接详情"
            textSize: Design.sp(46)
            onClicked: NavigatorUtil.goConnections()
        }
        Item { Layout.preferredHeight: Design.h(20) }
        Text {
            objectName: "elapsedText"
            Layout.alignment: Qt.AlignHCenter
            text: widget.elapsedText
            font.family: Design.fontFamily
            font.pixelSize: Design.sp(100)
            color: Design.blue
            Accessible.role: Accessible.StaticText
            Accessible.name: text === "" ? "" : "已连接时长 " + text
        }
        Item { Layout.preferredHeight: Design.h(160) }
        HomeWeb {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Design.w(640)
            Layout.preferredHeight: Design.h(160)
        }
        Item { Layout.preferredHeight: Design.h(110) }
        // The update download line: empty and 40 high while no update downloads.
        DownloadLine {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(Design.h(40), implicitHeight)
            download: widget.upgrade.download
            onInstallClicked: widget.upgrade.installClicked()
        }
    }

    UpgradeDialog {
        id: upgradeDialog
        upgrade: widget.upgrade
    }
    Connections {
        target: widget.upgrade
        function onDialogChanged() {
            if (widget.upgrade.dialog !== 0)
                upgradeDialog.open()
            else if (upgradeDialog.opened)
                upgradeDialog.close()
        }
    }

    QelPopup {
        id: notice
        objectName: "dataUseNotice"
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        padding: Design.w(80)
        onClosed: widget.dismissNotice()
        background: Rectangle { color: "white"; radius: Design.w(20) }

        ColumnLayout {
            anchors.fill: parent
            spacing: Design.h(30)
            Image {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Design.w(240); Layout.preferredHeight: Design.w(120)
                source: "qrc:/qt/qml/Qel/assets/qel-logo.png"
                fillMode: Image.PreserveAspectFit
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "我们重视您的隐私"
                font.family: Design.fontFamily; font.pixelSize: Design.sp(64); font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Flickable {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                contentHeight: body.implicitHeight
                Text {
                    id: body
                    width: parent.width
                    wrapMode: Text.Wrap
                    textFormat: Text.StyledText
                    font.family: Design.fontFamily
                    font.pixelSize: Design.sp(46)
                    lineHeight: 1.3
                    color: "#333333"
                    linkColor: Design.blue
                    text: "请您同意我们收集和使用一些必要数据，以便为您提供顺畅稳定的VPN体验。我们会完全透明化处理您同意提供的这些数据。数据包括：<br><br>"
                          + "打开VPN是为了将<b>您的网络数据</b>转发到代理服务上，以实现加速的目的。程序并不会解析和监测这些网络数据。<br><br>"
                          + "服务器会记录<b>您的电子邮箱地址</b>，便于让您正常登录，帮助您修改密码，以及给您发送重要的服务通知。<br><br>"
                          + "应用在请求服务时，会发送汇总的匿名应用使用数据，如<b>您的设备和操作系统版本</b>给服务器，便于高效的排除故障和改进我们的应用。<br><br>"
                          + "除此之外，我们不再获取其他任何数据。详情请阅读<a href=\"privacy\"><b>&lt;隐私政策&gt;</b></a>的内容。"
                    onLinkActivated: widget.openPrivacyPolicy()
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text.replace(/<br>/g, "\n").replace(/<[^>]*>/g, "").replace(/&lt;/g, "<").replace(/&gt;/g, ">")
                }
            }
            TextLink {
                objectName: "noticePolicyLink"
                Layout.alignment: Qt.AlignHCenter
                actionText: "隐私政策"
                onClicked: widget.openPrivacyPolicy()
            }
            Button {
                objectName: "agreeButton"
                Layout.fillWidth: true
                Layout.preferredHeight: Design.h(160)
                text: "同意并继续"
                font.family: Design.fontFamily
                font.pixelSize: Design.sp(54)
                palette.buttonText: "white"
                background: Rectangle { radius: height / 2; color: Design.blue }
                focus: true
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.onPressAction: clicked()
                Accessible.name: text
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                FocusRing { shown: parent.activeFocus }
                onClicked: widget.agreeAndContinue()
            }
        }
    }
}
