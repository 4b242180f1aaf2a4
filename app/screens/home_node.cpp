/*
 * Keeps the home view's node row and sheet in step with the shared ServerModel, and reconnects
 * when a node or automatic selection is chosen. The rows are a private copy of the shared list:
 * restore() fills it once nodes exist, tapRowFlow() renews it, and in between nodesChanged brings
 * in new latency figures, or clears everything on sign-out. User actions enter through plain slots
 * that launch coroutines. Flows such as tapRowFlow() take a QPointer to this object first and test
 * it after waiting, since the object may be destroyed meanwhile. Connect results end in
 * HomeReaction::showCode().
 */
#include "home_node.h"

#include "account/user_model.h"
#include "backend/logging.h"
#include "shell/app_tool.h"
#include "shell/loading_view.h"
#include "shell/navigator_util.h"
#include "shell/shared_models.h"
#include "tunnel/app_model.h"
#include "tunnel/server_model.h"

#include <QPointer>

// A busy result is only logged, because another attempt is already under way and will report its
// own outcome.
void HomeReaction::showCode(int code)
{
    if (code == ConnectResult::Busy) {
        qCDebug(lcScreens) << "==已经有一个处理任务";
        return;
    }
    // A code without a message ends here, so the sign-out further down also depends on
    // LoginInvalid having a text.
    const QString text = ConnectResult::message(code);
    if (text.isEmpty())
        return;
    qCDebug(lcScreens).noquote()
        << (code == ConnectResult::LoginInvalid ? QStringLiteral("==登录失效") : QStringLiteral("==") + text);
    AppTool::showTopToast(text, true);
    if (code == ConnectResult::LoginInvalid) {
        if (UserModel *user = SharedModels::instance().userModel)
            user->logout();
        NavigatorUtil::instance()->goLogin();
    }
}

HomeNode::HomeNode(QObject *parent) : QObject(parent)
{
    // One signal covers several changes of the shared model, so the handler works out by
    // comparison which of them happened.
    if (ServerModel *servers = SharedModels::instance().serverModel) {
        connect(servers, &ServerModel::nodesChanged, this, [this, servers] {
            takePings();
            if (!servers->serverEntityList()) {
                // Signed out: forget the row's node; the next list fetch restores the choice.
                m_restored = false;
                // The flag is cleared along with the data; were it left set, restore() would
                // return early after the next sign-in and the row would stay empty.
                m_nodeList.clear();
                m_selectedNode.reset();
                m_selectedIndex = 0;
                emit changed();
                return;
            }
            // 自动选择 may have been switched (here or by the connect path).
            if (m_autoSelect != servers->autoSelect()) {
                m_autoSelect = servers->autoSelect();
                emit changed();
            }
            // Does nothing once the row has been restored, so it can run on every change of the
            // list.
            QCoro::connect(restore(), this, [] {});
        });
    }
    // The list may have been loaded before this object existed, in which case no signal would
    // announce it.
    QCoro::connect(restore(), this, [] {});
    if (AppModel *app = SharedModels::instance().appModel) {
        connect(app, &AppModel::stateChanged, this, [this](AppModel::State, AppModel::State to) {
            // With automatic selection the connect itself may have picked another node, so the row
            // reads the selection again once the tunnel is up.
            if (to == AppModel::State::Connected && autoSelect())
                QCoro::connect(reloadSelection(), this, [] {});
        });
    }
}

bool HomeNode::autoSelect() const
{
    return m_autoSelect;
}

QString HomeNode::rowLabel() const
{
    const QString node = m_selectedNode ? m_selectedNode->name : QStringLiteral("选择连接节点");
    return autoSelect() ? QStringLiteral("自动选择 · ") + node : node;
}

QCoro::Task<> HomeNode::reloadSelection()
{
    QPointer<HomeNode> self(this);
    ServerModel *servers = SharedModels::instance().serverModel;
    if (!servers)
        co_return;
    // A failed read leaves the row's present node and index as they are.
    try {
        co_await servers->getSelectServer();
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "getSelectServer error:" << e.what();
        co_return;
    }
    if (!self)
        co_return;
    m_selectedNode = servers->selectServerEntity();
    qCDebug(lcScreens).noquote() << "===================getSelectServer:"
                                 + (m_selectedNode ? m_selectedNode->name : QString());
    // The position is found by id, since the stored node carries no index into m_nodeList. The
    // list must therefore be filled before this runs. Without a stored node the loop is skipped.
    for (int i = 0; m_selectedNode && i < m_nodeList.size(); ++i) {
        if (m_nodeList[i].id == m_selectedNode->id) {
            m_selectedIndex = i;
            break;
        }
    }
    emit changed();
}

void HomeNode::chooseAuto()
{
    QCoro::connect(chooseAutoFlow(), this, [](bool) {});
}

// Turns automatic selection on before the reconnect, so that the connect already works with it,
// and reads the selection back afterwards to show the node that was taken. The sheet closes before
// the connect starts rather than staying open through it. True means the flow ran to its end, even
// when the connect returned an error code.
QCoro::Task<bool> HomeNode::chooseAutoFlow()
{
    QPointer<HomeNode> self(this);
    AppModel *app = SharedModels::instance().appModel;
    ServerModel *servers = SharedModels::instance().serverModel;
    if (!app || !servers)
        co_return false;
    co_await servers->setAutoSelect(true);
    if (!self)
        co_return false;
    emit changed();
    emit closeSheet();
    const int code = co_await app->reconnect();
    if (!self)
        co_return false;
    HomeReaction::showCode(code);
    co_await reloadSelection();
    co_return true;
}

QVariantList HomeNode::nodeListForView() const
{
    QVariantList out;
    for (const ServerEntity &node : m_nodeList)
        out.append(node.toViewMap());
    return out;
}

QVariantMap HomeNode::selectedNodeForView() const
{
    return m_selectedNode ? m_selectedNode->toViewMap() : QVariantMap();
}

void HomeNode::takePings()
{
    ServerModel *servers = SharedModels::instance().serverModel;
    if (!servers || !servers->serverEntityList())
        return;
    bool changedAny = false;
    // Only the figure is copied, matched by id, so the order of the rows and their indexes stay as
    // the open sheet shows them. The view is told once at the end, not once per node.
    for (ServerEntity &mine : m_nodeList) {
        for (const ServerEntity &theirs : *servers->serverEntityList()) {
            if (theirs.id == mine.id && theirs.ping != mine.ping) {
                mine.ping = theirs.ping;
                changedAny = true;
            }
        }
    }
    if (changedAny)
        emit changed();
}

void HomeNode::openSheetAndMeasure()
{
    emit openSheet();
    // The figures come in while the sheet is already open.
    if (ServerModel *servers = SharedModels::instance().serverModel)
        QCoro::connect(servers->measureLatency(), servers, [] {});
}

void HomeNode::copyModelList()
{
    ServerModel *servers = SharedModels::instance().serverModel;
    // A missing model and a list that was never loaded both give an empty list.
    m_nodeList = servers ? servers->serverEntityList().value_or(QList<ServerEntity>()) : QList<ServerEntity>();
    emit changed();
}

QCoro::Task<> HomeNode::restore()
{
    ServerModel *servers = SharedModels::instance().serverModel;
    if (m_restored || !servers || servers->serverEntityList().value_or(QList<ServerEntity>()).isEmpty())
        co_return;
    // Set before the wait below: nodesChanged may fire again while the selection is being read,
    // and that call must not start a second restore.
    m_restored = true;
    // Comes first because reloadSelection() searches these rows for the index.
    copyModelList();
    co_await reloadSelection();
}

void HomeNode::tapRow()
{
    QCoro::connect(tapRowFlow(), this, [](bool) {});
}

// Has two courses. Without rows it must load the list before there is anything to open, and a
// failed load signs the user out and leads to the login screen. With rows it opens the sheet at
// once for a signed-in user and refreshes the list behind it; there a failure is only logged.
QCoro::Task<bool> HomeNode::tapRowFlow()
{
    QPointer<HomeNode> self(this);
    const SharedModels &models = SharedModels::instance();
    ServerModel *servers = models.serverModel;
    if (!servers)
        co_return false;
    if (m_nodeList.isEmpty()) {
        LoadingView::singleton()->show();
        bool loaded = false;
        try {
            loaded = co_await servers->getServerList();
        } catch (const std::exception &) {
            // An exception is handled like a plain false answer, so both end in the same toast and
            // sign-out.
            loaded = false;
        }
        if (!loaded) {
            qCDebug(lcScreens) << "error:[网络错误]节点刷新失败";
            AppTool::showTopToast(QStringLiteral("[网络错误]节点刷新失败"), true);
        }
        // Dismissed before the check on self, because the loading view is shared and would stay up
        // if this object were gone.
        LoadingView::singleton()->dismiss();
        if (!self)
            co_return false;
        if (loaded) {
            copyModelList();
            openSheetAndMeasure();
            co_return true;
        }
        if (models.userModel)
            models.userModel->logout();
        qCDebug(lcScreens) << "toLogin";
        NavigatorUtil::instance()->goLogin();
        co_return false;
    }
    const bool signedIn = models.userModel && models.userModel->isLogin();
    if (signedIn)
        openSheetAndMeasure();
    else
        NavigatorUtil::instance()->goLogin();
    LoadingView::singleton()->show();
    try {
        co_await servers->getServerList();
    } catch (const std::exception &e) {
        qCWarning(lcScreens) << "error:" << e.what();
    }
    LoadingView::singleton()->dismiss();
    // An empty list after the refresh does not replace the rows already shown.
    if (self && !servers->serverEntityList().value_or(QList<ServerEntity>()).isEmpty())
        copyModelList();
    co_return signedIn;
}

void HomeNode::chooseRow(int index)
{
    QCoro::connect(chooseRowFlow(index), this, [](bool) {});
}

// The reconnect starts only after changeNode() has stored the node, since the connect is meant to
// use it. True means the node was changed; whether the tunnel came up is told by showCode() alone.
QCoro::Task<bool> HomeNode::chooseRowFlow(int index)
{
    QPointer<HomeNode> self(this);
    AppModel *app = SharedModels::instance().appModel;
    if (!app)
        co_return false;
    LoadingView::singleton()->show();
    const bool ok = co_await changeNode(index);
    qCDebug(lcScreens) << "====changeNode:" << ok;
    LoadingView::singleton()->dismiss();
    if (!self || !ok)
        co_return false;
    emit closeSheet();
    // Choosing a node always ends with a connect attempt; the controller takes a running
    // tunnel down first.
    const int code = co_await app->reconnect();
    if (self)
        HomeReaction::showCode(code);
    co_return true;
}

QCoro::Task<bool> HomeNode::changeNode(int index)
{
    ServerModel *servers = SharedModels::instance().serverModel;
    // The index comes from the view and may be out of date if the list has shrunk or been cleared
    // since.
    if (!servers || index < 0 || index >= m_nodeList.size()) {
        AppTool::showTopToast(QStringLiteral("[网络错误]节点连接失败"), true);
        co_return false;
    }
    // Copied rather than referenced, because m_nodeList can be replaced during the wait below.
    const ServerEntity node = m_nodeList[index];
    // A node of the user's own choosing ends 自动选择.
    co_await servers->setAutoSelect(false);
    servers->setSelectServerEntity(node);
    m_selectedNode = node;
    m_selectedIndex = index;
    emit changed();
    qCDebug(lcScreens).noquote() << "===================setSelectServer:" + node.name;
    co_return true;
}
