import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Qel

// A payment dialog, opened and closed by its view model's flag. "取消" and "确定" both close it
// with buttonClosed() (the owner then asks for the order's state); Escape or a click beside it
// closes it with outsideClosed(), which asks nothing.
QelPopup {
    id: dialog
    property bool shown: false
    signal buttonClosed()
    signal outsideClosed()
    property bool byButton: false

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: parent ? Math.min(parent.width - 50, 340) : 320
    padding: 0
    background: Rectangle { color: "white"; radius: 12 }
    T.Overlay.modal: Rectangle { color: "#80000000" }

    onShownChanged: shown ? open() : close()
    onOpened: byButton = false
    onClosed: {
        if (!shown)
            return
        if (byButton)
            buttonClosed()
        else
            outsideClosed()
    }
    function closeByButton() {
        byButton = true
        close()
    }
}
