import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// Route "/settingPage": the account link, the device list and the switches.
Page {
    id: page
    objectName: "settingPage"
    // A screen reader says which screen this is after each navigation.
    title: "设置"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    SettingPageModel { id: settings }
    Component.onCompleted: settings.start()

    header: TitleBar {
        title: "设置"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    Column {
        anchors.fill: parent
        anchors.topMargin: 12
        spacing: 1
        SettingRow { objectName: "syncRow"; width: parent.width; label: "同步账户"; onClicked: linkDialog.open() }
        SettingRow { objectName: "deviceRow"; width: parent.width; label: "登录设备"; onClicked: NavigatorUtil.goMyDevice() }
        SettingRow { objectName: "perAppRow"; width: parent.width; label: "分应用加速" }
        Item { width: 1; height: 11 }
        SettingRow {
            objectName: "netTestRow"; width: parent.width; label: "连接测试"; hasSwitch: true
            switchOn: settings.netTest
            onSwitchClicked: settings.flip(SettingPageModel.NetTest)
            onClicked: settings.rowClicked(SettingPageModel.NetTest)
        }
        SettingRow {
            objectName: "backgroundRow"; width: parent.width; label: "连接后进入后台"; hasSwitch: true
            switchOn: settings.toBackground
            onSwitchClicked: settings.flip(SettingPageModel.ToBackground)
            onClicked: settings.rowClicked(SettingPageModel.ToBackground)
        }
        SettingRow {
            objectName: "autoConnectRow"; width: parent.width; label: "自动连接"; hasSwitch: true
            switchOn: settings.autoConnect
            onSwitchClicked: settings.flip(SettingPageModel.AutoConnect)
            onClicked: settings.rowClicked(SettingPageModel.AutoConnect)
        }
        SettingRow {
            objectName: "autoReconnectRow"; width: parent.width; label: "自动重连"; hasSwitch: true
            switchOn: settings.autoReconnect
            onSwitchClicked: settings.flip(SettingPageModel.AutoReconnect)
            onClicked: settings.rowClicked(SettingPageModel.AutoReconnect)
        }
        SettingRow {
            objectName: "autostartRow"; width: parent.width; label: "开机自启"; hasSwitch: true
            switchOn: settings.autostart
            onSwitchClicked: settings.flip(SettingPageModel.Autostart)
            onClicked: settings.rowClicked(SettingPageModel.Autostart)
        }
        SettingRow {
            objectName: "systemProxyRow"; width: parent.width; label: "系统代理"; hasSwitch: true
            switchOn: settings.systemProxy
            onSwitchClicked: settings.flip(SettingPageModel.SystemProxy)
            onClicked: settings.rowClicked(SettingPageModel.SystemProxy)
        }
        Item { width: 1; height: 11 }
        SettingRow { objectName: "userRulesRow"; width: parent.width; label: "自定义规则"; onClicked: NavigatorUtil.goUserRules() }
    }

    InputDialog {
        id: linkDialog
        objectName: "linkDialog"
        title: "同步关联账号"
        hint: "请输入关联老账号"
        buttonText: "确认同步"
        numeric: true
        text: settings.linkText
        onTextEdited: function(t) { settings.linkText = t }
        onConfirmed: settings.syncAccount()
    }
}
