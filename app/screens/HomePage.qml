import QtQuick
import QtQuick.Controls.Basic
import Qel

// Route "/": the home screen, showing the home view on a white background.
Page {
    id: page
    objectName: "homePage"
    background: Rectangle { color: "white" }
    focus: true

    // The home screen is the bottom of the navigator: a back action is consumed here and
    // leaves nothing.
    Keys.onBackPressed: (event) => { event.accepted = true }
    Keys.onEscapePressed: (event) => { event.accepted = true }

    HomePageModel {
        id: pageModel
        // The service's dialogs never stand over the data-use notice.
        dataUseNoticeShown: homeArea.widget.noticeShown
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
