#pragma once

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// The first-run privacy screen. Its two buttons act once between them: after either was pressed
// both turn pale and ignore further presses.
class PrivacyPageModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool acted READ acted NOTIFY actedChanged)
public:
    explicit PrivacyPageModel(QObject *parent = nullptr) : QObject(parent) {}

    bool acted() const { return m_acted; }

    // "同意并继续": true the first time; the page then shows the start screen. Consent is stored
    // by the session refresh the start screen runs, not here.
    Q_INVOKABLE bool agree();
    // "不同意并退出": ends the program through the close request.
    Q_INVOKABLE bool refuse();

    Q_INVOKABLE void openTerms();
    Q_INVOKABLE void openPrivacy();

    static QUrl sitePage(const QString &path);

signals:
    void actedChanged();

private:
    bool takeAction();
    bool m_acted = false;
};
