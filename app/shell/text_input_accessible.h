#pragma once

#include <QAccessibleObject>
#include <QString>

class QQuickItem;

// What assistive technology (the desktop's accessibility bus) reads from a single-line text
// field (TextField, TextInput). Qt Quick hands out the typed text of a password field through
// the field's value and text interfaces, and blanks its name; here a field that hides its text
// reports one bullet per character through every interface (text, value, name stays its label),
// and a plain field reports its text as before. Everything else follows the Accessible
// attached properties of the item, as Qt Quick's own interface does.
class TextInputAccessible : public QAccessibleObject,
                            public QAccessibleTextInterface,
                            public QAccessibleActionInterface
{
public:
    explicit TextInputAccessible(QQuickItem *item);

    // Installs the factory that gives every accessible text field this interface. Call before
    // the first window exists.
    static void install();

    // The bullet shown for each hidden character.
    static QChar bullet();

    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text t, const QString &text) override;
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType t) override;

    // QAccessibleTextInterface
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override;
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override;
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override;

    // QAccessibleActionInterface
    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &actionName) const override;

private:
    QQuickItem *item() const;
    // The item's Accessible attached object, when QML made one.
    QObject *attached() const;
    // The field shows bullets (or nothing) in place of its text.
    bool hidesText() const;
    // The text as assistive technology may read it.
    QString shownText() const;
};
