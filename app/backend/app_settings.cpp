/*
 * Builds the program-wide settings in layers: the JSON defaults embedded as a Qt resource, then an
 * optional override file. Each key is looked up in a table that knows which member it fills and
 * which JSON type it needs. The layers are applied to a local copy that replaces the shared
 * instance only when all of them succeed. A program calls addConfigOption before parsing its
 * command line, then loadForProgram, and reads instance() afterwards.
 */
#include "app_settings.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <functional>

namespace {

// load assigns into this one object, so references obtained from instance() stay valid and see the
// new values. The assignment takes no lock, so loading belongs before other threads read settings.
AppSettings &mutableInstance()
{
    static AppSettings settings;
    return settings;
}

// Ties a JSON key to the setter for its member. apply returns false on a value of the wrong JSON
// type and then leaves the settings as they were.
struct Field
{
    const char *name;
    std::function<bool(AppSettings &, const QJsonValue &)> apply;
};

std::function<bool(AppSettings &, const QJsonValue &)> listField(QStringList AppSettings::*member)
{
    return [member](AppSettings &s, const QJsonValue &v) {
        if (!v.isArray())
            return false;
        // Collected apart from the member, so ["a", 5] is rejected without storing "a". An
        // accepted array replaces the earlier list instead of extending it: ["a", "b"] followed by
        // an override of ["c"] leaves ["c"], and [] empties it.
        QStringList list;
        for (const QJsonValue &e : v.toArray()) {
            if (!e.isString())
                return false;
            list.append(e.toString());
        }
        s.*member = list;
        return true;
    };
}

std::function<bool(AppSettings &, const QJsonValue &)> textField(QString AppSettings::*member)
{
    return [member](AppSettings &s, const QJsonValue &v) {
        if (!v.isString())
            return false;
        s.*member = v.toString();
        return true;
    };
}

// A new setting needs a row here, otherwise its key is only reported as unknown. A new list
// setting must also be named in applyFile's type check, or its error message will ask for a
// string.
const std::vector<Field> &fields()
{
    static const std::vector<Field> all = {
        {"mainlandBaseUrl", textField(&AppSettings::mainlandBaseUrl)},
        {"backupBaseUrl", textField(&AppSettings::backupBaseUrl)},
        {"overseasBaseUrl", textField(&AppSettings::overseasBaseUrl)},
        {"rsaPrivateKeyPem", textField(&AppSettings::rsaPrivateKeyPem)},
        {"relayPassword", textField(&AppSettings::relayPassword)},
        {"relayTlsName", textField(&AppSettings::relayTlsName)},
        {"relayEndpointA", textField(&AppSettings::relayEndpointA)},
        {"relayEndpointB", textField(&AppSettings::relayEndpointB)},
        {"relayDomains", listField(&AppSettings::relayDomains)},
        {"wsPath", textField(&AppSettings::wsPath)},
        {"downloadHost", textField(&AppSettings::downloadHost)},
        {"myIpPrimaryUrl", textField(&AppSettings::myIpPrimaryUrl)},
        {"myIpFallbackUrl", textField(&AppSettings::myIpFallbackUrl)},
        {"webSite", textField(&AppSettings::webSite)},
        {"searchEnginePage", textField(&AppSettings::searchEnginePage)},
        {"extraCaFile", textField(&AppSettings::extraCaFile)},
        {"updatePublishers", listField(&AppSettings::updatePublishers)},
    };
    return all;
}

} // namespace

const AppSettings &AppSettings::instance()
{
    return mutableInstance();
}

// All or nothing: on failure the target keeps its previous values, though warnings gathered so far
// remain in the list. The error pointer must not be null; the warnings pointer may be.
bool AppSettings::applyFile(AppSettings *into, const QString &path, QString *error,
                            QStringList *warnings)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read: %2").arg(path, f.errorString());
        return false;
    }
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
    if (pe.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: not valid JSON at offset %2: %3")
                     .arg(path)
                     .arg(pe.offset)
                     .arg(pe.errorString());
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("%1: expected a JSON object of settings").arg(path);
        return false;
    }
    const QJsonObject obj = doc.object();
    // Starting from a copy of the target is what makes layering work: keys the file leaves out
    // keep the value of the layer below.
    AppSettings next = *into;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        const auto &all = fields();
        auto field = std::find_if(all.begin(), all.end(), [&](const Field &fd) {
            return it.key() == QLatin1String(fd.name);
        });
        if (field == all.end()) {
            if (warnings)
                warnings->append(QStringLiteral("%1: unknown setting \"%2\" ignored")
                                     .arg(path, it.key()));
            continue;
        }
        if (!field->apply(next, it.value())) {
            const bool list = it.key() == QLatin1String("relayDomains")
                              || it.key() == QLatin1String("updatePublishers");
            *error = QStringLiteral("%1: setting \"%2\" must be %3")
                         .arg(path, it.key(),
                              list ? QStringLiteral("an array of strings")
                                   : QStringLiteral("a string"));
            return false;
        }
    }
    *into = next;
    return true;
}

bool AppSettings::load(const QString &overridePath, QString *error, QStringList *warnings)
{
    // Starts from a fresh object, not the current instance, so a second load inherits nothing from
    // the first.
    AppSettings next;
    if (!applyFile(&next, QStringLiteral(":/qel/default_settings.json"), error, warnings))
        return false;
    if (!overridePath.isEmpty() && !applyFile(&next, overridePath, error, warnings))
        return false;
    mutableInstance() = next;
    return true;
}

QString AppSettings::overridePathFrom(const QString &commandLineValue)
{
    if (!commandLineValue.isEmpty())
        return commandLineValue;
    // An unset variable gives an empty path, which load takes as having no override file.
    return qEnvironmentVariable("QEL_CONFIG");
}

void AppSettings::addConfigOption(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        QStringLiteral("config"),
        QStringLiteral("Read settings from the JSON file <file> (default: $QEL_CONFIG)."),
        QStringLiteral("file")));
}

bool AppSettings::loadForProgram(const QCommandLineParser &parser, const char *program)
{
    QString error;
    QStringList warnings;
    const bool ok = load(overridePathFrom(parser.value(QStringLiteral("config"))), &error, &warnings);
    // Printed before the result is considered, so ignored keys are reported even when loading
    // fails.
    for (const QString &w : warnings)
        std::fprintf(stderr, "%s: %s\n", program, qPrintable(w));
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", program, qPrintable(error));
    return ok;
}
