import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import QtWebEngine
import Qel
import QelWeb

// What the three web screens share: a title bar, the embedded page with a border line below and
// a 10 pixel gap, the spinner while it loads, and the "Error" dialog when the page's renderer
// fails. New windows are never opened.
Page {
    id: page
    // A screen reader says which screen this is after each navigation.
    Accessible.name: title
    property alias backIcon: bar.backIcon
    property alias actionText: bar.actionText
    property string url
    property bool handOut: false
    property alias model: web
    property alias view: view
    signal closeRequested()
    signal action()
    background: Rectangle { color: "white" }

    // Declared before the view: making it prepares what the engine needs to start.
    WebViewModel {
        id: web
        address: page.url
        handOut: page.handOut
    }

    header: TitleBar {
        id: bar
        title: page.title
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
        onAction: page.action()
    }

    Item {
        anchors.fill: parent
        anchors.bottomMargin: 10
        WebEngineView {
            id: view
            objectName: "webView"
            anchors.fill: parent
            anchors.bottomMargin: 1
            backgroundColor: "white"
            settings.javascriptCanOpenWindows: false
            // Links with a scheme the engine does not know are never passed to the desktop.
            settings.unknownUrlSchemePolicy: WebEngineSettings.DisallowUnknownUrlSchemes
            Accessible.role: Accessible.Document
            Accessible.name: page.title
            onNavigationRequested: function(request) { web.navigationRequested(request) }
            onLoadingChanged: function(info) {
                if (info.status === WebEngineView.LoadSucceededStatus || info.status === WebEngineView.LoadFailedStatus
                        || info.status === WebEngineView.LoadStoppedStatus)
                    web.loadFinished(view.url)
            }
            onCertificateError: function(error) {
                if (web.certificateTrusted(error.url, error.overridable, error.description,
                                           WebCertificates.chainOf(error)))
                    error.acceptCertificate()
                else
                    error.rejectCertificate()
            }
            onRenderProcessTerminated: function(status, exitCode) {
                errorDialog.code = exitCode
                errorDialog.message = "renderer ended (" + status + ")"
                Qt.callLater(errorDialog.open)
            }
            // A refused first address is not loaded at all; the spinner goes.
            Component.onCompleted: {
                if (web.startAllowed)
                    view.url = web.startUrl
                else
                    web.loadFinished(web.startUrl)
            }
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: "#ECECEC"
        }
        BusyIndicator {
            objectName: "webSpinner"
            anchors.centerIn: parent
            running: web.loading
            visible: web.loading
        }
    }

    Popup {
        id: errorDialog
        objectName: "webErrorDialog"
        property int code: 0
        property string message
        parent: T.Overlay.overlay
        modal: true
        anchors.centerIn: parent
        width: parent ? Math.min(parent.width - 60, 320) : 300
        background: Rectangle { color: "white"; radius: 12 }
        contentItem: ColumnLayout {
            spacing: 12
            Text { text: "Error"; font.bold: true; font.pixelSize: 17; textFormat: Text.PlainText }
            Text {
                objectName: "webErrorText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: "Code: " + errorDialog.code + "\nMessage: " + errorDialog.message
            }
            DialogTextButton {
                objectName: "webErrorContinue"
                Layout.alignment: Qt.AlignRight
                text: "Continue"
                onClicked: errorDialog.close()
            }
        }
    }
}
