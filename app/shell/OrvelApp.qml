import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Qel

// The inner application: its navigator starts with the route "/" and receives every push of
// NavigatorUtil; goHomeWeb opens its bottom sheet.
Item {
    id: app
    objectName: "orvelApp"
    property alias navigator: navigator

    palette.highlight: Design.amber
    palette.button: Design.amber

    StackView {
        id: navigator
        objectName: "navigator"
        anchors.fill: parent
        focus: true

        property bool slideFromLeft: false
        readonly property real travel: width

        pushEnter: Transition {
            NumberAnimation {
                property: "x"
                from: navigator.slideFromLeft ? -navigator.travel : navigator.travel
                to: 0
                duration: 250
                easing.type: Easing.OutCubic
            }
        }
        pushExit: Transition {
            NumberAnimation {
                property: "x"
                from: 0
                to: navigator.slideFromLeft ? navigator.travel / 3 : -navigator.travel / 3
                duration: 250
                easing.type: Easing.OutCubic
            }
        }
        popEnter: Transition {
            NumberAnimation { property: "x"; from: -navigator.travel / 3; to: 0; duration: 250; easing.type: Easing.OutCubic }
        }
        popExit: Transition {
            NumberAnimation { property: "x"; from: 0; to: navigator.travel; duration: 250; easing.type: Easing.OutCubic }
        }

        // Back actions leave a screen but never the home screen at the bottom of the stack.
        Keys.onBackPressed: (event) => {
            event.accepted = true
            if (navigator.depth > 1)
                navigator.pop()
        }
    }

    Connections {
        target: NavigatorUtil
        function onPushRequested(page, properties, slideFromLeft) {
            navigator.slideFromLeft = slideFromLeft
            navigator.push(page, properties)
        }
        function onSheetRequested(page, properties) {
            sheet.open()
            sheetLoader.setSource(page, properties)
        }
    }

    Popup {
        id: sheet
        objectName: "homeWebSheet"
        parent: T.Overlay.overlay
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        y: 0
        modal: true
        padding: 0
        closePolicy: Popup.CloseOnEscape
        enter: Transition {
            NumberAnimation { property: "y"; from: sheet.height; to: 0; duration: 250; easing.type: Easing.OutCubic }
        }
        exit: Transition {
            NumberAnimation { property: "y"; from: 0; to: sheet.height; duration: 200 }
        }
        background: Rectangle { color: "white"; radius: 10 }
        contentItem: Loader {
            id: sheetLoader
            // The web screen closes itself through its StackView; in the sheet there is none,
            // so a close request from it ends up here.
            Connections {
                target: sheetLoader.item
                ignoreUnknownSignals: true
                function onCloseRequested() { sheet.close() }
            }
        }
        onClosed: sheetLoader.source = ""
    }

    Component.onCompleted: {
        NavigatorUtil.setNavigator(navigator)
        NavigatorUtil.navigate("/")
    }
}
