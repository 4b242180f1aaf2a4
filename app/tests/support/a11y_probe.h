#pragma once

#include <QAccessible>
#include <QQuickWindow>
#include <QStringList>

#include <algorithm>
#include <functional>

// The window as assistive technology sees it: Qt's accessibility interfaces, the same ones the
// desktop's accessibility bridge serves. Nodes are found by role and name only.
namespace a11y {

inline bool onScreen(QAccessibleInterface *node)
{
    const QAccessible::State s = node->state();
    return !s.invisible && !s.offscreen;
}

// Visits every node on screen, parents before children; the visitor returns false to stop.
inline bool walk(QAccessibleInterface *node, const std::function<bool(QAccessibleInterface *, int)> &visit,
                 int depth = 0)
{
    if (!node || !onScreen(node))
        return true;
    if (!visit(node, depth))
        return false;
    for (int i = 0; i < node->childCount(); ++i)
        if (!walk(node->child(i), visit, depth + 1))
            return false;
    return true;
}

inline QAccessibleInterface *root(QQuickWindow *window)
{
    return QAccessible::queryAccessibleInterface(window);
}

inline QString roleName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button: return QStringLiteral("button");
    case QAccessible::RadioButton: return QStringLiteral("radio");
    case QAccessible::CheckBox: return QStringLiteral("check");
    case QAccessible::EditableText: return QStringLiteral("entry");
    case QAccessible::StaticText: return QStringLiteral("text");
    case QAccessible::Heading: return QStringLiteral("heading");
    case QAccessible::Link: return QStringLiteral("link");
    case QAccessible::List: return QStringLiteral("list");
    case QAccessible::ListItem: return QStringLiteral("list item");
    case QAccessible::Graphic: return QStringLiteral("image");
    case QAccessible::AlertMessage: return QStringLiteral("alert");
    case QAccessible::Animation: return QStringLiteral("animation");
    case QAccessible::Dialog: return QStringLiteral("dialog");
    case QAccessible::Window: return QStringLiteral("window");
    case QAccessible::Client: return QStringLiteral("client");
    case QAccessible::Pane: return QStringLiteral("pane");
    case QAccessible::ScrollBar: return QStringLiteral("scroll bar");
    case QAccessible::ProgressBar: return QStringLiteral("progress bar");
    case QAccessible::PageTab: return QStringLiteral("page");
    case QAccessible::LayeredPane: return QStringLiteral("layered pane");
    case QAccessible::Grouping: return QStringLiteral("grouping");
    default: return QStringLiteral("role 0x%1").arg(int(role), 0, 16);
    }
}

// A node a user can act on: a control that takes the keyboard focus, or any node that offers
// a press or toggle action.
inline bool interactive(QAccessibleInterface *node)
{
    static const QAccessible::Role controls[] = {
        QAccessible::Button, QAccessible::RadioButton, QAccessible::CheckBox, QAccessible::EditableText,
        QAccessible::Link, QAccessible::ListItem, QAccessible::ComboBox, QAccessible::Slider,
        QAccessible::SpinBox, QAccessible::MenuItem, QAccessible::PageTab};
    const bool control = std::find(std::begin(controls), std::end(controls), node->role()) != std::end(controls);
    // Pages are focus scopes that hand the focus on; they count only when they offer an action.
    if (node->state().focusable && control && node->role() != QAccessible::PageTab)
        return true;
    QAccessibleActionInterface *actions = node->actionInterface();
    if (!actions)
        return false;
    for (const QString &a : actions->actionNames())
        if (a == QAccessibleActionInterface::pressAction() || a == QAccessibleActionInterface::toggleAction())
            return true;
    return false;
}

// What a screen reader says a node is called. Qt blanks the name of a password field (its
// label then travels as the description), so for those the description is the label.
inline QString label(QAccessibleInterface *node)
{
    const QString name = node->text(QAccessible::Name);
    if (name.isEmpty() && node->state().passwordEdit)
        return node->text(QAccessible::Description);
    return name;
}

// One line per node on screen: indentation by depth, role, name in quotes, states.
inline QString dump(QQuickWindow *window)
{
    QStringList lines;
    walk(root(window), [&](QAccessibleInterface *node, int depth) {
        const QAccessible::State s = node->state();
        QStringList states;
        if (s.focusable)
            states << QStringLiteral("focusable");
        if (s.focused)
            states << QStringLiteral("focused");
        if (s.checkable)
            states << (s.checked ? QStringLiteral("checked") : QStringLiteral("unchecked"));
        if (s.disabled)
            states << QStringLiteral("disabled");
        if (s.passwordEdit)
            states << QStringLiteral("password");
        const QString value = node->role() == QAccessible::EditableText && !s.passwordEdit
                                  ? node->text(QAccessible::Value)
                                  : QString();
        lines << QStringLiteral("%1%2 \"%3\"%4%5")
                     .arg(QString(depth * 2, QLatin1Char(' ')), roleName(node->role()),
                          label(node),
                          states.isEmpty() ? QString() : QStringLiteral(" [") + states.join(QLatin1Char(',')) + QLatin1Char(']'),
                          value.isEmpty() ? QString() : QStringLiteral(" value=\"") + value + QLatin1Char('"'));
        return true;
    });
    return lines.join(QLatin1Char('\n'));
}

// Interactive nodes on screen without a name, as "role at depth" lines.
inline QStringList unnamedInteractive(QQuickWindow *window)
{
    QStringList out;
    walk(root(window), [&](QAccessibleInterface *node, int depth) {
        if (interactive(node) && label(node).trimmed().isEmpty()
            && node->role() != QAccessible::Window && node->role() != QAccessible::Client)
            out << QStringLiteral("%1 (depth %2, object %3)")
                       .arg(roleName(node->role()))
                       .arg(depth)
                       .arg(node->object() ? node->object()->objectName() : QString());
        return true;
    });
    return out;
}

// Pages (screens) on screen without a name, as "page at depth" lines.
inline QStringList unnamedPages(QQuickWindow *window)
{
    QStringList out;
    walk(root(window), [&](QAccessibleInterface *node, int depth) {
        if (node->role() == QAccessible::PageTab && node->text(QAccessible::Name).trimmed().isEmpty())
            out << QStringLiteral("page at depth %1 (object %2)")
                       .arg(depth)
                       .arg(node->object() ? node->object()->objectName() : QString());
        return true;
    });
    return out;
}

// The first node on screen with this role and name.
inline QAccessibleInterface *find(QQuickWindow *window, QAccessible::Role role, const QString &name)
{
    QAccessibleInterface *found = nullptr;
    walk(root(window), [&](QAccessibleInterface *node, int) {
        if (node->role() == role && label(node) == name && !node->state().disabled) {
            found = node;
            return false;
        }
        return true;
    });
    return found;
}

// The node that has the keyboard focus, if any.
inline QAccessibleInterface *focused(QQuickWindow *window)
{
    QAccessibleInterface *found = nullptr;
    walk(root(window), [&](QAccessibleInterface *node, int) {
        if (node->state().focused && node->role() != QAccessible::Window && node->role() != QAccessible::Client)
            found = node;
        return true;
    });
    return found;
}

inline bool act(QAccessibleInterface *node, const QString &action)
{
    QAccessibleActionInterface *actions = node ? node->actionInterface() : nullptr;
    if (!actions || !actions->actionNames().contains(action))
        return false;
    actions->doAction(action);
    return true;
}

} // namespace a11y
