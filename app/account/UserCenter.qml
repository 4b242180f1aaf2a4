import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Qel

// Route "/userCenter": the account module, the grid of eight entries and the sign-in and
// sign-out dialogs. Everything it shows and does is the view model's.
Page {
    id: page
    objectName: "userCenterPage"
    // A screen reader says which screen this is after each navigation.
    title: "个人中心"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    UserCenterModel {
        id: center
        onSignInDialogOpenChanged: signInDialogOpen ? signInDialog.open() : signInDialog.close()
        onSignOutDialogOpenChanged: signOutDialogOpen ? signOutDialog.open() : signOutDialog.close()
    }

    header: TitleBar {
        title: "个人中心"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 14

        // The user module.
        Rectangle {
            objectName: "userModule"
            Layout.fillWidth: true
            Layout.preferredHeight: 116
            radius: 12
            color: "white"

            // Signed out: the whole module opens the login screen.
            TapButton {
                objectName: "signedOutModule"
                visible: !center.isLogin
                text: "登录"
                // The module is a larger click area for the "登录" button inside it, which is
                // the one keyboard and screen reader reach.
                focusPolicy: Qt.NoFocus
                Accessible.ignored: true
                onClicked: center.openLogin()
            }

            Image {
                id: avatar
                objectName: "avatar"
                x: 16
                y: 16
                width: 52
                height: 52
                sourceSize: Qt.size(192, 192)
                source: "qrc:/qt/qml/Qel/assets/avatar.png"
            }

            // Signed in: e-mail and "退出", then the membership line and its button.
            RowLayout {
                visible: center.isLogin
                anchors.left: avatar.right
                anchors.leftMargin: 12
                anchors.right: parent.right
                anchors.rightMargin: 10
                y: avatar.y
                height: avatar.height / 2 + 6
                Text {
                    objectName: "emailText"
                    Layout.fillWidth: true
                    text: center.email
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Design.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    color: "#111111"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                CenterTextButton {
                    objectName: "logoutButton"
                    text: "退出"
                    textColor: Design.secondaryText
                    textSize: 14
                    enabled: !center.signingOut
                    onClicked: center.askSignOut()
                }
            }
            RowLayout {
                visible: center.isLogin
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 10
                Text {
                    objectName: "memberLine"
                    Layout.fillWidth: true
                    text: center.memberLine
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Design.fontFamily
                    font.pixelSize: 14
                    color: "#555555"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                CenterTextButton {
                    objectName: "memberButton"
                    text: center.memberAction
                    textSize: 14
                    textColor: "white"
                    background: Rectangle { radius: height / 2; color: Design.blue }
                    implicitWidth: 64
                    onClicked: center.openPlan()
                }
            }

            // Signed out: "暂未登录" and "登录".
            RowLayout {
                visible: !center.isLogin
                anchors.left: avatar.right
                anchors.leftMargin: 12
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: avatar.verticalCenter
                Text {
                    objectName: "signedOutText"
                    Layout.fillWidth: true
                    text: "暂未登录"
                    font.family: Design.fontFamily
                    font.pixelSize: 16
                    font.bold: true
                    color: "#111111"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                CenterTextButton {
                    objectName: "loginButton"
                    text: "登录"
                    textSize: 14
                    textColor: "white"
                    background: Rectangle { radius: height / 2; color: Design.blue }
                    implicitWidth: 64
                    onClicked: center.openLogin()
                }
            }
        }

        // The function grid.
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: grid.implicitHeight + 24
            radius: 12
            color: "white"
            GridLayout {
                id: grid
                objectName: "functionGrid"
                anchors.fill: parent
                anchors.margins: 12
                columns: 4
                rowSpacing: 14
                columnSpacing: 4
                Repeater {
                    model: center.entries
                    delegate: AbstractButton {
                        id: cell
                        required property var modelData
                        required property int index
                        objectName: "entry_" + modelData.url.replace("Qel://", "")
                        // Four equal columns whatever the titles' widths.
                        Layout.preferredWidth: (grid.width - 3 * grid.columnSpacing) / 4
                        Layout.preferredHeight: 76
                        text: modelData.title
                        focusPolicy: Qt.StrongFocus
                        Accessible.role: Accessible.Button
                        Accessible.name: text
                        Accessible.onPressAction: clicked()
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        onClicked: center.onJumpUrl(modelData.url)
                        background: Rectangle {
                            radius: 8
                            color: cell.down ? "#EEF1FF" : "transparent"
                            border.width: cell.visualFocus ? 2 : 0
                            border.color: Design.focusRing
                        }
                        contentItem: Column {
                            spacing: 6
                            topPadding: 6
                            Image {
                                anchors.horizontalCenter: parent.horizontalCenter
                                width: 34
                                height: 34
                                sourceSize: Qt.size(96, 96)
                                source: cell.modelData.icon
                            }
                            Text {
                                width: parent.width
                                horizontalAlignment: Text.AlignHCenter
                                text: cell.modelData.title
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.family: Design.fontFamily
                                font.pixelSize: 13
                                color: "#333333"
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                Accessible.ignored: text === ""
                            }
                        }
                    }
                }
            }
        }
        Item { Layout.fillHeight: true }
    }

    CenterDialog {
        id: signInDialog
        objectName: "signInDialog"
        message: "请登录后使用!"
        onAccepted: center.openLogin()
        onCancelled: center.closeDialogs()
    }
    CenterDialog {
        id: signOutDialog
        objectName: "signOutDialog"
        message: "确认要退出登录吗？"
        onAccepted: center.confirmSignOut()
        onCancelled: center.closeDialogs()
    }
}
