/*
 * Presents a Qt Quick text input to assistive technology as an editable text with a value, a
 * selection, a caret and a focus action. The factory creates an interface for inputs that carry
 * Accessible properties; afterwards every answer is read live from the item's properties, so there
 * is no cached state to refresh. Whatever exposes the content goes through shownText, which keeps
 * hidden text from leaving the item. Methods check object() first, since the item can be destroyed
 * while the interface is still held.
 */
#include "text_input_accessible.h"

#include <QAccessible>
#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

// TextInput.EchoMode
constexpr int kEchoNormal = 0;
constexpr int kEchoNone = 1;

QAccessibleInterface *textInputFactory(const QString &className, QObject *object)
{
    // Asked once per class of the object's hierarchy, most derived first: answer at the first.
    if (!object || className != QLatin1String(object->metaObject()->className())
        || !object->inherits("QQuickTextInput"))
        return nullptr;
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item)
        return nullptr;
    // As Qt Quick does: an item takes part only when QML gave it Accessible properties, and not
    // when they say it is ignored.
    QObject *attached = nullptr;
    for (QObject *child : object->children())
        if (child->inherits("QQuickAccessibleAttached"))
            attached = child;
    // Returning null declines the object, leaving it to other factories.
    if (!attached || attached->property("ignored").toBool())
        return nullptr;
    return new TextInputAccessible(item);
}

} // namespace

TextInputAccessible::TextInputAccessible(QQuickItem *item) : QAccessibleObject(item) {}

void TextInputAccessible::install()
{
    QAccessible::installFactory(textInputFactory);
}

QChar TextInputAccessible::bullet()
{
    return QChar(0x2022);
}

// The cast holds because the factory passes in a checked QQuickItem. Callers must test object()
// for null before using the result.
QQuickItem *TextInputAccessible::item() const
{
    return static_cast<QQuickItem *>(object());
}

QObject *TextInputAccessible::attached() const
{
    QObject *found = nullptr;
    if (object()) {
        for (QObject *child : object()->children())
            if (child->inherits("QQuickAccessibleAttached"))
                found = child;
    }
    return found;
}

// Any echo mode but Normal counts as hidden, including one that shows characters while they are
// typed.
bool TextInputAccessible::hidesText() const
{
    return object() && object()->property("echoMode").toInt() != kEchoNormal;
}

QString TextInputAccessible::shownText() const
{
    if (!object())
        return {};
    const QString text = object()->property("text").toString();
    if (!hidesText())
        return text;
    // NoEcho reveals not even the length, so characterCount is 0 in this mode.
    if (object()->property("echoMode").toInt() == kEchoNone)
        return {};
    const QString mask = object()->property("passwordCharacter").toString();
    // One mask character per real character keeps offsets aligned with the cursor and selection:
    // "abc" is shown as three bullets.
    return QString(text.size(), mask.isEmpty() ? bullet() : mask.at(0));
}

QWindow *TextInputAccessible::window() const
{
    return object() ? item()->window() : nullptr;
}

QAccessibleInterface *TextInputAccessible::parent() const
{
    if (!object())
        return nullptr;
    QQuickWindow *w = item()->window();
    QQuickItem *content = w ? w->contentItem() : nullptr;
    // The nearest ancestor whose interface counts this field among its children (items
    // without Accessible properties are passed over, as Qt Quick does).
    for (QQuickItem *p = item()->parentItem(); p; p = p->parentItem()) {
        // The window's content item is not reported as a parent; the window itself takes its place
        // below.
        if (p == content)
            break;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(p);
        // Asking the candidate whether it lists this interface keeps the parent and child
        // directions of the tree consistent.
        if (iface && iface->indexOfChild(this) >= 0)
            return iface;
    }
    return w ? QAccessible::queryAccessibleInterface(w) : nullptr;
}

QString TextInputAccessible::text(QAccessible::Text t) const
{
    QObject *a = attached();
    switch (t) {
    case QAccessible::Name: {
        const QString name = a ? a->property("name").toString() : QString();
        // Qt Quick blanks the name of a password field; its label is what a user must hear.
        if (name.isEmpty() && object())
            return object()->property("placeholderText").toString();
        return name;
    }
    case QAccessible::Description:
        return a ? a->property("description").toString() : QString();
    case QAccessible::Value:
        // Must not read the "text" property directly, or a password would be handed out.
        return shownText();
    default:
        return {};
    }
}

void TextInputAccessible::setText(QAccessible::Text t, const QString &text)
{
    // Value is the one part that can be written, and a read-only field refuses it.
    if (t != QAccessible::Value || !object() || object()->property("readOnly").toBool())
        return;
    object()->setProperty("text", text);
}

QRect TextInputAccessible::rect() const
{
    if (!object())
        return {};
    QQuickItem *i = item();
    if (!i->window() || !i->isVisible())
        return {};
    // Goes from item to scene to screen coordinates, as accessibility rectangles are in screen
    // coordinates. The size is the item's own, without any scaling applied.
    const QPoint topLeft = i->window()->mapToGlobal(i->mapToScene(QPointF(0, 0)).toPoint());
    return QRect(topLeft, QSize(int(i->width()), int(i->height())));
}

QAccessible::Role TextInputAccessible::role() const
{
    QObject *a = attached();
    const int r = a ? a->property("role").toInt() : 0;
    // A missing attached object and an unset role both give 0, which is NoRole, and fall back to
    // EditableText.
    return r == QAccessible::NoRole ? QAccessible::EditableText : QAccessible::Role(r);
}

QAccessible::State TextInputAccessible::state() const
{
    QAccessible::State st;
    if (!object()) {
        st.invalid = true;
        return st;
    }
    QQuickItem *i = item();
    if (QObject *a = attached()) {
        st.selectableText = a->property("selectableText").toBool();
        st.searchEdit = a->property("searchEdit").toBool();
    }
    st.readOnly = i->property("readOnly").toBool();
    st.editable = !st.readOnly;
    // Also true for NoEcho, in line with what shownText withholds.
    st.passwordEdit = hidesText();
    st.focusable = i->isEnabled();
    st.focused = i->hasActiveFocus();
    st.disabled = !i->isEnabled();
    QQuickWindow *w = i->window();
    const QRect r = rect();
    // rect() is null without a window or when the item is hidden. Offscreen is tested just for
    // fields that pass this: with a window at (100, 100) sized 400x300, a field whose top is at
    // 450 is offscreen.
    if (!w || !w->isVisible() || !i->isVisible() || qFuzzyIsNull(i->opacity()) || r.isNull())
        st.invisible = true;
    else if (!QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).intersects(r))
        st.offscreen = true;
    return st;
}

void *TextInputAccessible::interface_cast(QAccessible::InterfaceType t)
{
    // Each base has its own address inside the object, and the caller gets a void pointer, so the
    // cast to the exact base is required; returning plain "this" would point at the wrong part.
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    if (t == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface *>(this);
    return QAccessibleObject::interface_cast(t);
}

void TextInputAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = 0;
    // A text input has a single selection, index 0. Other indexes leave the empty range set above.
    if (selectionIndex != 0 || !object())
        return;
    *startOffset = object()->property("selectionStart").toInt();
    *endOffset = object()->property("selectionEnd").toInt();
}

int TextInputAccessible::selectionCount() const
{
    if (!object())
        return 0;
    // Equal ends mean a bare caret, which is not counted as a selection.
    return object()->property("selectionStart").toInt() != object()->property("selectionEnd").toInt() ? 1 : 0;
}

void TextInputAccessible::addSelection(int startOffset, int endOffset)
{
    // There is no second selection to add, so this replaces the current one.
    setSelection(0, startOffset, endOffset);
}

void TextInputAccessible::removeSelection(int selectionIndex)
{
    if (selectionIndex == 0 && object())
        QMetaObject::invokeMethod(object(), "deselect");
}

void TextInputAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0 && object())
        QMetaObject::invokeMethod(object(), "select", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
}

int TextInputAccessible::cursorPosition() const
{
    return object() ? object()->property("cursorPosition").toInt() : 0;
}

void TextInputAccessible::setCursorPosition(int position)
{
    if (object())
        object()->setProperty("cursorPosition", position);
}

QString TextInputAccessible::text(int startOffset, int endOffset) const
{
    const QString shown = shownText();
    // A negative or too large end means the end of the text: with five characters, (2, -1) returns
    // the last three. An empty or reversed range gives an empty string.
    if (endOffset < 0 || endOffset > shown.size())
        endOffset = int(shown.size());
    if (startOffset < 0 || startOffset >= endOffset)
        return {};
    return shown.mid(startOffset, endOffset - startOffset);
}

int TextInputAccessible::characterCount() const
{
    return int(shownText().size());
}

QRect TextInputAccessible::characterRect(int offset) const
{
    if (!object() || !item()->window())
        return {};
    QRectF r;
    // The rectangle comes back in the item's coordinates and is mapped to the screen below. If the
    // method cannot be invoked the result is empty.
    if (!QMetaObject::invokeMethod(object(), "positionToRectangle", Q_RETURN_ARG(QRectF, r), Q_ARG(int, offset)))
        return {};
    const QPointF scene = item()->mapToScene(r.topLeft());
    return QRect(item()->window()->mapToGlobal(scene.toPoint()), r.size().toSize());
}

int TextInputAccessible::offsetAtPoint(const QPoint &) const
{
    // TextInput offers its hit test to QML only.
    return -1;
}

void TextInputAccessible::scrollToSubstring(int, int) {}

QString TextInputAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = offset;
    *endOffset = offset;
    return {};
}

// Hidden text has no words to find (and Qt's word search never ends on a text of bullets):
// it is one item, or single characters.
QString TextInputAccessible::textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                              int *startOffset, int *endOffset) const
{
    if (!hidesText())
        return QAccessibleTextInterface::textBeforeOffset(offset, boundaryType, startOffset, endOffset);
    const int count = characterCount();
    offset = qBound(0, offset, count);
    // With five bullets, offset 3 gives the range 2 to 3. Offset 0 and the larger boundary types
    // have nothing before them and give an empty range at 0.
    if (boundaryType == QAccessible::CharBoundary && offset > 0) {
        *startOffset = offset - 1;
        *endOffset = offset;
        return text(offset - 1, offset);
    }
    *startOffset = *endOffset = 0;
    return {};
}

QString TextInputAccessible::textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                             int *startOffset, int *endOffset) const
{
    if (!hidesText())
        return QAccessibleTextInterface::textAfterOffset(offset, boundaryType, startOffset, endOffset);
    const int count = characterCount();
    offset = qBound(0, offset, count);
    // Returns the character after the one at offset: with five bullets, offset 3 gives 4 to 5,
    // while offset 4 has no successor and gives an empty range at 5.
    if (boundaryType == QAccessible::CharBoundary && offset + 1 < count) {
        *startOffset = offset + 1;
        *endOffset = offset + 2;
        return text(offset + 1, offset + 2);
    }
    *startOffset = *endOffset = count;
    return {};
}

QString TextInputAccessible::textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType,
                                          int *startOffset, int *endOffset) const
{
    if (!hidesText())
        return QAccessibleTextInterface::textAtOffset(offset, boundaryType, startOffset, endOffset);
    const int count = characterCount();
    offset = qBound(0, offset, count);
    // At the very end of the text, offset equals count and the range is empty. For other boundary
    // types the whole masked text is the one item.
    if (boundaryType == QAccessible::CharBoundary) {
        *startOffset = offset;
        *endOffset = qMin(offset + 1, count);
        return text(*startOffset, *endOffset);
    }
    *startOffset = 0;
    *endOffset = count;
    return text(0, count);
}

QStringList TextInputAccessible::actionNames() const
{
    // A disabled item cannot take focus, so it offers no action.
    if (!object() || !item()->isEnabled())
        return {};
    return {QAccessibleActionInterface::setFocusAction()};
}

void TextInputAccessible::doAction(const QString &actionName)
{
    if (actionName == QAccessibleActionInterface::setFocusAction() && object())
        item()->forceActiveFocus(Qt::OtherFocusReason);
}

QStringList TextInputAccessible::keyBindingsForAction(const QString &) const
{
    return {};
}
