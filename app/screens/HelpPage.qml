import QtQuick
import Qel

// Route "/helpPage": the help centre's page, with a way to the feedback screen.
WebScreen {
    objectName: "helpPage"
    title: "帮助中心"
    actionText: "意见反馈"
    onAction: NavigatorUtil.goFeedback()
}
