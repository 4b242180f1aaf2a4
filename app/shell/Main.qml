import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Qel

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    width: 420
    height: 700
    minimumWidth: 420
    maximumWidth: 420
    minimumHeight: 700
    maximumHeight: 700
    visible: false // MyApp shows the window once it is set up
    title: "Qel"
    color: "transparent"
    flags: Qt.Window | Qt.WindowTitleHint | Qt.WindowSystemMenuHint
           | Qt.WindowMinimizeButtonHint | Qt.WindowCloseButtonHint
    font.family: Design.fontFamily

    // The close button (and any other close request) goes through MyApp, which hides the
    // window to the tray or runs the exit sequence; the window never closes by itself.
    onClosing: (close) => {
        close.accepted = false
        MyApp.handleCloseRequest()
    }

    Binding { target: Design; property: "windowWidth"; value: window.width }
    Binding { target: Design; property: "windowHeight"; value: window.height }

    StackView {
        id: rootStack
        objectName: "rootStack"
        anchors.fill: parent
        initialItem: Rectangle {
            objectName: "choosingScreen"
            color: "white"
            BusyIndicator { anchors.centerIn: parent; running: true }
        }
    }

    Component {
        id: privacyComponent
        PrivacyPage {
            onAgreed: rootStack.push(startComponent)
        }
    }
    Component {
        id: startComponent
        StartPage {}
    }

    Connections {
        target: MyApp
        function onFirstScreenChosen(agreed) {
            rootStack.replace(null, agreed ? startComponent : privacyComponent, {},
                              StackView.Immediate)
        }
    }

    // Above every page and sheet: the loading overlay, then the toasts.
    Item {
        id: loadingHost
        objectName: "loadingHost"
        parent: T.Overlay.overlay
        anchors.fill: parent
        z: 1000
    }
    ToastLayer {
        parent: T.Overlay.overlay
        anchors.fill: parent
        z: 1001
    }

    Component.onCompleted: {
        LoadingView.attachHost(loadingHost)
        MyApp.attachWindow(window)
        MyApp.chooseFirstScreen()
    }
}
