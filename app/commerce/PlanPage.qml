import QtQuick
import QtQuick.Controls.Basic
import Qel

// Route "/plan": the plan screen "会员购买" over its view model, with the coupon sheet and both
// payment dialogs.
Page {
    id: page
    objectName: "planPage"
    // A screen reader says which screen this is after each navigation.
    title: "会员购买"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    PlanPageModel { id: plan }
    Component.onCompleted: plan.start()

    header: TitleBar {
        title: "会员购买"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    SlidingCardsView {
        anchors.fill: parent
        model: plan
    }

    CouponSheet {
        id: couponSheet
        objectName: "couponSheet"
        model: plan
    }
    PayConfirmDialog {
        id: confirmDialog
        objectName: "payConfirmDialog"
        shown: plan.confirmDialogOpen
        onButtonClosed: plan.closePayDialog(true)
        onOutsideClosed: plan.closePayDialog(false)
    }
    QrPayDialog {
        id: qrDialog
        objectName: "qrPayDialog"
        shown: plan.qrDialogOpen
        qrSource: plan.qrSource
        payText: plan.qrPayText
        payImage: plan.qrPayImage
        orderLine: plan.qrOrderLine
        onButtonClosed: plan.closePayDialog(true)
        onOutsideClosed: plan.closePayDialog(false)
    }
}
