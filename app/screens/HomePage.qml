import QtQuick
import QtQuick.Controls.Basic
import Qel

// Route "/": the home screen, showing the home view on a white background.
Page {
    id: page
    objectName: "homePage"
    // A screen reader says which screen this is after each navigation.
    title: "首页"
    Accessible.name: title
    background: Rectangle { color: "white" }
    focus: true

    // The home screen is the bottom of the navigator: a back action is consumed here and
    // leaves nothing.
    Keys.onBackPressed: (event) => { event.accepted = true }
    Keys.onEscapePressed: (event) => { event.accepted = true }

    HomePageModel {
        id: pageModel
        objectName: "homePageModel"
        // The service's dialogs never stand over the data-use notice, nor over a screen pushed
        // on top of home (sign-in, registration, ...): they wait until home is shown again.
        dataUseNoticeShown: homeArea.widget.noticeShown
        homeShown: page.StackView.view ? page.StackView.status === StackView.Active : true
    }
    Component.onCompleted: pageModel.start()

    HomeWidget {
        id: homeArea
        objectName: "homeArea"
        anchors.fill: parent
    }

    NoticeDialog {
        objectName: "noticeDialog"
        shown: pageModel.noticeDialogOpen
        title: pageModel.noticeTitle
        text: pageModel.noticeText
        onDismissed: pageModel.closeNotice()
    }
    OrderFreightDialog {
        objectName: "offerDialog"
        shown: pageModel.offerDialogOpen
        coupons: pageModel.offerCoupons
        onDismissed: pageModel.closeOffer()
    }
}
