#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

// Values fixed for a build: the service's addresses, keys and relay data. Shipped defaults
// come from a JSON resource; a JSON file given by --config or QEL_CONFIG overrides any of them
// by setting name.
class AppSettings
{
public:
    QString mainlandBaseUrl;
    QString backupBaseUrl;
    QString overseasBaseUrl;
    QString rsaPrivateKeyPem;
    QString relayPassword;
    QString relayTlsName;
    QString relayEndpointA;
    QString relayEndpointB;
    QStringList relayDomains;
    QString wsPath;
    QString downloadHost;
    QString myIpPrimaryUrl;
    QString myIpFallbackUrl;
    QString webSite;
    QString searchEnginePage;
    QString extraCaFile;
    // The signers a downloaded Windows installer may carry: certificate thumbprints (SHA-1 or
    // SHA-256 hex) or subject names. Anyone else's signature is refused, however well it chains.
    QStringList updatePublishers;

    // The process-wide settings. Defaults until load() succeeds.
    static const AppSettings &instance();

    // Loads the shipped defaults, then the override file when one is named (an empty path means
    // none). On a file that does not parse, or a value of the wrong type, returns false and sets
    // *error to a one-line message that names the file and the problem; the settings are then
    // left as they were. Unknown keys are reported through *warnings.
    static bool load(const QString &overridePath, QString *error, QStringList *warnings = nullptr);

    // The override file named by the command line, else by QEL_CONFIG, else none.
    static QString overridePathFrom(const QString &commandLineValue);

    // For a program's main(): adds --config to the parser, and after parsing loads the settings,
    // printing "<program>: <problem>" to stderr. False means the program must end with status 2.
    static void addConfigOption(QCommandLineParser &parser);
    static bool loadForProgram(const QCommandLineParser &parser, const char *program);

    // Reads one settings file into *into. Exposed for tests.
    static bool applyFile(AppSettings *into, const QString &path, QString *error,
                          QStringList *warnings);
};
