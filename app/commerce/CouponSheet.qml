import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// The coupons offered for the selected plan, from the bottom of the window. A usable coupon is
// taken and the sheet closes; the view model refuses the others with a toast.
QelPopup {
    id: sheet
    required property var model
    parent: T.Overlay.overlay
    modal: true
    focus: true
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 420
    height: parent ? Math.min(parent.height * 0.6, 420) : 420
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle { color: "white"; radius: 14 }
    T.Overlay.modal: Rectangle { color: "#80000000" }

    readonly property bool shown: model.couponSheetOpen
    onShownChanged: shown ? open() : close()
    onClosed: if (model.couponSheetOpen) model.closeCouponSheet()

    contentItem: ColumnLayout {
        spacing: 8
        Text {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 14
            text: "优惠券"
            font.family: Design.fontFamily
            font.pixelSize: 17
            font.bold: true
            color: "#111111"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: text === ""
        }
        Text {
            objectName: "noCoupons"
            visible: sheet.model.coupons.length === 0
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 40
            text: "无可用优惠卷"
            font.family: Design.fontFamily
            font.pixelSize: 14
            color: Design.secondaryText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: text === ""
        }
        ListView {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 12
            spacing: 10
            clip: true
            model: sheet.model.coupons
            delegate: CouponCard {
                required property var modelData
                required property int index
                objectName: "sheetCoupon" + index
                width: list.width
                amountText: modelData.amountText
                thresholdLine: modelData.thresholdLine
                couponName: modelData.couponName
                endLine: modelData.endLine
                dimmed: !modelData.usable
                badge: modelData.selected ? "coupon_sel" : ""
                onClicked: sheet.model.chooseCoupon(index)
            }
        }
    }
}
