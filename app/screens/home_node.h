#pragma once

#include "tunnel/server_entity.h"

#include <QList>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcoro/qcorotask.h>

// What the home view and its selectors do with a connect result code: the code's message as an
// error toast; 34 also signs out and opens the login screen.
namespace HomeReaction {
// The texts are the controller's one table (ConnectResult::message), the same for the connect
// button, both selectors and qel-cli.
void showCode(int code);
}

// The node row of the home view and its sheet.
class HomeNode : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(HomeNodeModel)
    Q_PROPERTY(QVariantList nodeList READ nodeListForView NOTIFY changed)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
    Q_PROPERTY(QVariantMap selectedNode READ selectedNodeForView NOTIFY changed)
    Q_PROPERTY(bool hasSelectedNode READ hasSelectedNode NOTIFY changed)
    // "自动选择" is on: the row reads "自动选择 · <node>".
    Q_PROPERTY(bool autoSelect READ autoSelect NOTIFY changed)
    Q_PROPERTY(QString rowLabel READ rowLabel NOTIFY changed)
public:
    explicit HomeNode(QObject *parent = nullptr);

    QVariantList nodeListForView() const;
    int selectedIndex() const { return m_selectedIndex; }
    QVariantMap selectedNodeForView() const;
    bool hasSelectedNode() const { return m_selectedNode.has_value(); }
    bool restored() const { return m_restored; }

    // Takes over the stored selection the first time the shared node list has nodes.
    QCoro::Task<> restore();

    // A tap on the row; true when the node sheet should open.
    Q_INVOKABLE void tapRow();
    QCoro::Task<bool> tapRowFlow();

    // A node row of the sheet was chosen.
    Q_INVOKABLE void chooseRow(int index);
    QCoro::Task<bool> chooseRowFlow(int index);

    QCoro::Task<bool> changeNode(int index);

    bool autoSelect() const;
    QString rowLabel() const;
    // The sheet's top entry "自动选择": turned on, then a connect (a running tunnel first goes
    // down), which takes the fastest node.
    Q_INVOKABLE void chooseAuto();
    QCoro::Task<bool> chooseAutoFlow();

signals:
    void changed();
    void openSheet();
    void closeSheet();

private:
    void copyModelList();
    // The latest latency figures of the shared list, by node.
    void takePings();
    void openSheetAndMeasure();
    // The stored selection again (a connect with 自动选择 may have changed it).
    QCoro::Task<> reloadSelection();

    QList<ServerEntity> m_nodeList;
    bool m_restored = false;
    int m_selectedIndex = 0;
    std::optional<ServerEntity> m_selectedNode;
    bool m_autoSelect = false;
};
