import QtQuick
import QtQuick.Controls.Basic
import Qel

// Route "/myCoupon": the account's coupons, each with the badge of its state.
Page {
    id: page
    objectName: "myCouponPage"
    // A screen reader says which screen this is after each navigation.
    title: "优惠券列表"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    MyCouponPageModel { id: coupons }
    Component.onCompleted: coupons.start()

    header: TitleBar {
        title: "优惠券列表"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    Text {
        objectName: "couponMessage"
        anchors.centerIn: parent
        visible: coupons.coupons.length === 0
        text: coupons.message
        textFormat: Text.PlainText
        font.family: Design.fontFamily
        font.pixelSize: 15
        color: Design.secondaryText
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: text === ""
    }

    ListView {
        id: list
        objectName: "couponList"
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        clip: true
        model: coupons.coupons
        delegate: CouponCard {
            required property var modelData
            required property int index
            objectName: "coupon" + index
            width: list.width
            amountText: modelData.amountText
            thresholdLine: modelData.thresholdLine
            couponName: modelData.couponName
            endLine: modelData.endLine
            badge: modelData.badge
            // Nothing happens on a tap here; coupons are chosen on the plan screen.
            focusPolicy: Qt.TabFocus
        }
    }
}
