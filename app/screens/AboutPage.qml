import QtQuick
import QtQuick.Controls.Basic
import Qel

// Route "/aboutPage": customer service, the group, the privacy policy, the terms and the version.
Page {
    id: page
    objectName: "aboutPage"
    // A screen reader says which screen this is after each navigation.
    title: "关于我们"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    AboutPageModel { id: about }

    header: TitleBar {
        title: "关于我们"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    Column {
        anchors.fill: parent
        anchors.topMargin: 12
        spacing: 1
        SettingRow { objectName: "serviceRow"; width: parent.width; label: "联系客服"; onClicked: about.contactService() }
        SettingRow { objectName: "groupRow"; width: parent.width; label: "加入群组"; onClicked: about.joinGroup() }
        Item { width: 1; height: 11 }
        SettingRow { objectName: "privacyRow"; width: parent.width; label: "隐私协议"; onClicked: about.privacy() }
        SettingRow { objectName: "termsRow"; width: parent.width; label: "服务条款"; onClicked: about.terms() }
        SettingRow { objectName: "versionRow"; width: parent.width; label: "版本号"; valueText: about.version }
    }
}
