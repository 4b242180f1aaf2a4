import QtQuick
import Qel

// A node's flag image clipped to a rounded square. Until the image is there (and when it is
// missing or fails) the rounded grey square stays.
Item {
    id: flag
    property string iconUrl
    readonly property bool loaded: image.status === Image.Ready
    width: Design.w(90); height: width

    Rectangle {
        objectName: "flagPlaceholder"
        anchors.fill: parent
        radius: width / 5
        color: Design.lightGrey
        visible: !flag.loaded
    }
    // Loads the picture; the canvas below draws it inside the rounded corners.
    Image {
        id: image
        objectName: "flagImage"
        visible: false
        source: flag.iconUrl
        asynchronous: true
        onStatusChanged: canvas.requestPaint()
    }
    Canvas {
        id: canvas
        anchors.fill: parent
        visible: flag.loaded
        onWidthChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            if (!flag.loaded || image.sourceSize.width <= 0 || image.sourceSize.height <= 0)
                return
            const r = width / 5
            ctx.beginPath()
            ctx.roundedRect(0, 0, width, height, r, r)
            ctx.clip()
            // Crop to a centred square, like a picture that fills its frame.
            const sw = image.sourceSize.width, sh = image.sourceSize.height
            const side = Math.min(sw, sh)
            ctx.drawImage(image, (sw - side) / 2, (sh - side) / 2, side, side, 0, 0, width, height)
        }
    }
}
