import QtQuick
import Qel

// A node's flag image clipped to a rounded square.
Rectangle {
    property string iconUrl
    width: Design.w(90); height: width
    radius: width / 5
    color: Design.lightGrey
    clip: true
    Image {
        anchors.fill: parent
        source: parent.iconUrl
        fillMode: Image.PreserveAspectCrop
        asynchronous: true
    }
}
