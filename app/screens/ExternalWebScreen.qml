import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// A web screen for builds without the web engine: the same title bar and interface as the
// embedded one, but its page goes to the system browser through the launcher once the screen is
// shown, and the screen says whether that worked, shows the address as plain text and offers to
// open it again. There is no view and no page model.
Page {
    id: page
    // A screen reader says which screen this is after each navigation.
    Accessible.name: title
    property alias backIcon: bar.backIcon
    property alias actionText: bar.actionText
    property string url
    // Kept for the pages that set it: every page leaves the app here anyway.
    property bool handOut: false
    readonly property QtObject model: null
    readonly property Item view: null
    // "" until the first try, then "opened" or "failed" after each one.
    readonly property string outcome: d.outcome
    signal closeRequested()
    signal action()
    background: Rectangle { color: "white" }

    QtObject {
        id: d
        property string outcome: ""
    }

    // The launcher checks the address (absolute http or https only) and tells the user with a
    // toast when it refuses it or the system cannot open it.
    function openPage() {
        d.outcome = UrlLauncher.openExternal(page.url) ? "opened" : "failed"
    }

    // Once the pushing code has set the address and the screen is on its way to the window.
    Component.onCompleted: Qt.callLater(function() { if (d.outcome === "") page.openPage() })

    header: TitleBar {
        id: bar
        title: page.title
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
        onAction: page.action()
    }

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 16

        Text {
            objectName: "externalWebStatus"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 16
            color: "#111111"
            text: d.outcome === "opened" ? "已在系统浏览器中打开此页面"
                : d.outcome === "failed" ? "无法打开此页面" : "正在用系统浏览器打开此页面"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "externalWebAddress"
            Layout.fillWidth: true
            visible: page.url !== ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WrapAnywhere
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 13
            color: Design.secondaryText
            text: page.url
            Accessible.role: Accessible.StaticText
            Accessible.name: "地址 " + text
        }
        AccountButton {
            objectName: "openAgainButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 200
            Layout.preferredHeight: 44
            text: "再次打开"
            font.pixelSize: 15
            onClicked: page.openPage()
        }
    }
}
