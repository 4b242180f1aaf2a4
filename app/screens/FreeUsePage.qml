import QtQuick
import Qel

// Route "/freeUsePage": the invitation page and the dialog that binds an inviter's code.
WebScreen {
    id: screen
    objectName: "freeUsePage"
    title: "免费使用"
    actionText: "填写邀请码"
    onAction: inviterDialog.open()

    FreeUsePageModel { id: freeUse }

    InputDialog {
        id: inviterDialog
        objectName: "inviterDialog"
        title: "填写邀请码"
        hint: "请输入"
        buttonText: "绑定邀请码"
        text: freeUse.inviterText
        onTextEdited: function(t) { freeUse.inviterText = t }
        onConfirmed: freeUse.bindInviter()
    }
}
