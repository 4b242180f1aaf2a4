import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Qel

// Route "/userRules": the user's own rules. Each row: the value, its kind and where it sends
// the traffic, with "编辑" and "删除"; "添加规则" opens the editor.
Page {
    id: page
    objectName: "userRulesPage"
    title: "自定义规则"
    Accessible.name: title
    signal closeRequested()
    background: Rectangle { color: "#F5F6FA" }

    UserRulesPageModel {
        id: rules
        onSaved: editor.close()
    }
    Component.onCompleted: rules.start()

    header: TitleBar {
        title: "自定义规则"
        onBack: page.StackView.view ? page.StackView.view.pop() : page.closeRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: "规则排在内置列表之前：域名包括其所有子域名，关键词匹配包含它的任何域名，地址段按 IP 匹配。全局模式下只有“直连”规则会改变去向。"
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.family: Design.fontFamily
            font.pixelSize: 13
            color: Design.secondaryText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        AccountButton {
            objectName: "addRuleButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            text: "添加规则"
            font.pixelSize: 15
            onClicked: editor.openFor(-1)
        }
        Text {
            objectName: "noRulesText"
            visible: rules.loaded && rules.rules.length === 0
            Layout.alignment: Qt.AlignHCenter
            text: "还没有自定义规则"
            textFormat: Text.PlainText
            font.family: Design.fontFamily
            font.pixelSize: 14
            color: Design.secondaryText
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.ignored: !visible
        }
        ListView {
            id: list
            objectName: "ruleList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            model: rules.rules
            activeFocusOnTab: true
            keyNavigationEnabled: true
            Accessible.role: Accessible.List
            Accessible.name: "规则列表"
            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                objectName: "ruleRow" + index
                width: list.width
                height: 56
                radius: 8
                color: "white"
                border.width: row.activeFocus ? 1 : 0
                border.color: Design.blue
                Accessible.role: Accessible.ListItem
                Accessible.name: modelData.value + " " + modelData.kind + " " + modelData.target
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 12
                    anchors.rightMargin: 6
                    spacing: 6
                    Column {
                        Layout.fillWidth: true
                        Text {
                            width: parent.width
                            text: row.modelData.value
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            font.family: Design.fontFamily
                            font.pixelSize: 15
                            color: "#222222"
                        }
                        Text {
                            text: row.modelData.kind
                            textFormat: Text.PlainText
                            font.family: Design.fontFamily
                            font.pixelSize: 12
                            color: Design.secondaryText
                        }
                    }
                    Text {
                        objectName: "ruleTarget"
                        text: row.modelData.target
                        textFormat: Text.PlainText
                        font.family: Design.fontFamily
                        font.pixelSize: 14
                        font.bold: true
                        color: row.modelData.direct ? "#1A7F37" : Design.blue
                    }
                    DialogTextButton {
                        objectName: "editRule" + row.index
                        text: "编辑"
                        Accessible.name: "编辑 " + row.modelData.value
                        onClicked: editor.openFor(row.index)
                    }
                    DialogTextButton {
                        objectName: "removeRule" + row.index
                        text: "删除"
                        textColor: "#C62828"
                        Accessible.name: "删除 " + row.modelData.value
                        onClicked: rules.remove(row.index)
                    }
                }
            }
        }
    }

    // The editor: the value, whether it is a keyword, and where it goes.
    Popup {
        id: editor
        objectName: "ruleEditor"
        property int index: -1
        function openFor(i) {
            index = i
            const r = i >= 0 ? rules.rules[i] : null
            valueField.text = r ? r.value : ""
            keywordBox.checked = r ? r.keyword : false
            directRadio.checked = r ? r.direct : true
            proxyRadio.checked = r ? !r.direct : false
            rules.clearError()
            open()
        }
        function submit() { rules.save(index, valueField.text, keywordBox.checked, directRadio.checked) }
        parent: T.Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        anchors.centerIn: parent
        width: parent ? Math.min(parent.width - 40, 360) : 300
        padding: 16
        onOpened: valueField.forceActiveFocus()
        background: Rectangle { color: "white"; radius: 12 }
        T.Overlay.modal: Rectangle { color: "#80000000" }

        contentItem: ColumnLayout {
            spacing: 12
            Text {
                text: editor.index >= 0 ? "编辑规则" : "添加规则"
                textFormat: Text.PlainText
                font.family: Design.fontFamily
                font.pixelSize: 16
                font.bold: true
                color: "#111111"
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            TextField {
                id: valueField
                objectName: "ruleValueField"
                Layout.fillWidth: true
                placeholderText: "域名、关键词或地址段，如 example.com、10.0.0.0/8"
                selectByMouse: true
                font.family: Design.fontFamily
                font.pixelSize: 15
                Accessible.role: Accessible.EditableText
                Accessible.name: "规则内容"
                Keys.onReturnPressed: editor.submit()
                Keys.onEnterPressed: editor.submit()
                onTextEdited: rules.clearError()
                background: Rectangle { radius: 6; color: Design.lightGrey; border.width: valueField.activeFocus ? 1 : 0; border.color: Design.blue }
            }
            CheckBox {
                id: keywordBox
                objectName: "ruleKeywordBox"
                text: "按关键词匹配"
                font.family: Design.fontFamily
                Accessible.role: Accessible.CheckBox
                Accessible.name: text
                Keys.onReturnPressed: toggle()
                Keys.onEnterPressed: toggle()
            }
            RowLayout {
                spacing: 16
                ButtonGroup { id: targetGroup }
                RadioButton {
                    id: directRadio
                    objectName: "ruleDirectRadio"
                    text: "直连"
                    checked: true
                    ButtonGroup.group: targetGroup
                    font.family: Design.fontFamily
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: text
                    Keys.onReturnPressed: checked = true
                    Keys.onEnterPressed: checked = true
                }
                RadioButton {
                    id: proxyRadio
                    objectName: "ruleProxyRadio"
                    text: "代理"
                    ButtonGroup.group: targetGroup
                    font.family: Design.fontFamily
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: text
                    Keys.onReturnPressed: checked = true
                    Keys.onEnterPressed: checked = true
                }
            }
            Text {
                objectName: "ruleError"
                Layout.fillWidth: true
                visible: rules.error !== ""
                text: rules.error
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.family: Design.fontFamily
                font.pixelSize: 13
                color: "#C62828"
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
                Accessible.ignored: !visible
            }
            RowLayout {
                Layout.alignment: Qt.AlignRight
                DialogTextButton { objectName: "ruleCancel"; text: "取消"; textColor: Design.secondaryText; onClicked: editor.close() }
                DialogTextButton { objectName: "ruleSave"; text: "保存"; onClicked: editor.submit() }
            }
        }
    }
}
