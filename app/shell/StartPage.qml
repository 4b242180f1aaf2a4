import QtQuick
import QtQuick.Controls.Basic
import Qel

// Shows nothing of its own: it runs the start steps once (shared models, relay, session
// refresh) and hosts the inner application, whose navigator every route is pushed onto.
Item {
    id: start
    objectName: "startPage"

    Component.onCompleted: {
        MyApp.startScreenCreated(start)
        MyApp.startScreenResolved()
    }
    StackView.onActivated: MyApp.startScreenShown()

    OrvelApp {
        anchors.fill: parent
    }
}
