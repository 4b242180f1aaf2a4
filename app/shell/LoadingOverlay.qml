import QtQuick
import Qel

// Covers the whole window, takes every pointer event, and spins a 50 px circle once per 1.2 s.
Item {
    id: overlay
    objectName: "loadingOverlay"
    anchors.fill: parent

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: (wheel) => wheel.accepted = true
    }

    Canvas {
        id: spinner
        width: 50
        height: 50
        anchors.centerIn: parent
        Accessible.role: Accessible.Animation
        Accessible.name: "加载中"
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = 5
            ctx.lineCap = "round"
            ctx.strokeStyle = "#333A5BE0"
            ctx.beginPath()
            ctx.arc(25, 25, 21, 0, 2 * Math.PI)
            ctx.stroke()
            ctx.strokeStyle = Design.blue
            ctx.beginPath()
            ctx.arc(25, 25, 21, -Math.PI / 2, Math.PI * 0.9)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 1200
            loops: Animation.Infinite
            running: overlay.visible
        }
    }
}
