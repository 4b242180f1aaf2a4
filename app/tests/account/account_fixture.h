#pragma once

// What the account suites share: the seeded account, the backend set-up and small readers of
// recorded requests.
#include "backend/app_settings.h"
#include "backend/runtime_values.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>

#include "support/devserver_process.h"

namespace accounttest {

using Items = QList<std::pair<QString, QString>>;

inline const QString kDemoEmail = QStringLiteral("demo@qel.dev");
inline const QString kDemoPassword = QStringLiteral("demo1234");
inline const QString kDemoDigest =
    QStringLiteral("6e9bece1914809fb8493146417e722f6"); // printf demo1234 | md5sum

// A private profile under `home`, the devserver started, the app pointed at it on the direct
// route. An error text, empty when all went well.
inline QString startBackend(const QTemporaryDir &home, DevServerProcess &dev)
{
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toUtf8());
    QCoreApplication::setApplicationName(QStringLiteral("Qel"));
    if (!dev.start())
        return dev.errorString();
    QString error;
    if (!AppSettings::load(dev.clientConfigPath(), &error))
        return error;
    qel::setBaseUrl(dev.baseUrl());
    qel::setInChina(false);
    return {};
}

// The newest unused e-mail code of a type for the address, empty when there is none.
inline QString unusedCode(DevServerProcess &dev, const QString &email, int type)
{
    const QJsonArray codes = dev.admin("GET", QStringLiteral("/__admin/codes?email=") + email)
                                 .value(QStringLiteral("codes"))
                                 .toArray();
    QString code;
    for (const QJsonValue &c : codes)
        if (c[QStringLiteral("type")].toInt() == type && !c[QStringLiteral("used")].toBool())
            code = c[QStringLiteral("code")].toString();
    return code;
}

inline QJsonObject statusFault(const QString &path, int status)
{
    return {{QStringLiteral("path"), path},
            {QStringLiteral("mode"), QStringLiteral("status")},
            {QStringLiteral("status"), status}};
}

// HTTP 200 with the given body in place of the real answer.
inline QJsonObject
answerFault(const QString &path, const QByteArray &body,
            const QString &contentType = QStringLiteral("application/json;charset=UTF-8"))
{
    QJsonObject fault = statusFault(path, 200);
    fault.insert(QStringLiteral("contentType"), contentType);
    fault.insert(QStringLiteral("body"), QString::fromUtf8(body));
    return fault;
}

inline QStringList names(const Items &items)
{
    QStringList out;
    for (const auto &i : items)
        out << i.first;
    return out;
}

inline QString valueOf(const Items &items, const QString &name)
{
    for (const auto &i : items)
        if (i.first == name)
            return i.second;
    return QStringLiteral("<absent>");
}

inline bool anyValueIs(const Items &items, const QString &value)
{
    return std::any_of(items.begin(), items.end(),
                       [&](const auto &i) { return i.second == value; });
}

} // namespace accounttest
