import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Qel

// A sheet or dialog over the window: it takes the keyboard focus when it opens, hands it back to
// where it was when it closes, and Escape closes it.
Popup {
    id: popup
    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    property Item focusBefore: null
    onAboutToShow: focusBefore = parent ? parent.Window.activeFocusItem : null
    onClosed: {
        if (focusBefore && focusBefore.visible)
            focusBefore.forceActiveFocus(Qt.PopupFocusReason)
        focusBefore = null
    }
}
