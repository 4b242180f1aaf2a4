import QtQuick
import Qel

// Route "/web-view" (and the hot-sites sheet): one page with a title; links it follows open in
// the system browser and the view stays on its page.
WebScreen {
    id: screen
    objectName: "myWebViewWidget"
    property string titleName
    title: titleName
    handOut: true
    backIcon: titleName === "热门网址" ? "qrc:/qt/qml/Qel/assets/arrow_down.png"
                                      : "qrc:/qt/qml/Qel/assets/arrow_back.png"
}
