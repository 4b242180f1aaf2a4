import QtQuick
import QtQuick.Controls.Basic
import Qel

// Shown for a route that has no screen.
Page {
    id: page
    objectName: "notFindPage"
    // A screen reader says which screen this is after each navigation.
    title: "Qel"
    Accessible.name: title
    // Asked when the page has no navigator to pop, e.g. inside a sheet.
    signal closeRequested()

    header: TitleBar {
        title: "Qel"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }
    background: Rectangle { color: "#F0F0F0" }

    Image {
        objectName: "notFoundImage"
        anchors.centerIn: parent
        width: Design.w(600)
        height: Design.h(400)
        fillMode: Image.PreserveAspectFit
        sourceSize: Qt.size(600, 400)
        source: "qrc:/qt/qml/Qel/assets/images/404.png"
    }
}
