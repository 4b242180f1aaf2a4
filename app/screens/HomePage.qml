import QtQuick
import QtQuick.Controls.Basic
import Qel

// Route "/": the home screen, showing the home view on a white background.
Page {
    id: page
    objectName: "homePage"
    background: Rectangle { color: "white" }

    HomePageModel { id: pageModel }
    Component.onCompleted: pageModel.start()

    HomeWidget {
        id: homeArea
        objectName: "homeArea"
        anchors.fill: parent
    }
}
