/*
 * Works out WCAG contrast ratios for colours read from the live Design singleton, so the figures
 * follow the palette the app really uses. Each data row names a foreground, a background and a
 * minimum; the test resolves both names to colours, and luminance and contrast turn them into the
 * ratio that is compared.
 */
#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QtMath>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(QelPlugin)

namespace {

double channel(double c)
{
    // Undoes the sRGB gamma for one channel in 0..1: a linear piece near black, a power curve
    // above it.
    return c <= 0.03928 ? c / 12.92 : qPow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor &c)
{
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter. White on
    // black gives (1 + 0.05) / (0 + 0.05) = 21, equal colours give 1.
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

} // namespace

// The shared palette against the page backgrounds it is drawn on: text 4.5:1, the focus ring
// (a non-text indicator) 3:1, as WCAG 2.1 AA asks.
class TestPaletteContrast : public QObject
{
    Q_OBJECT

private slots:
    void pairs_data()
    {
        QTest::addColumn<QString>("foreground");
        QTest::addColumn<QString>("background");
        QTest::addColumn<double>("minimum");
        const char *pages[] = {"white", "#F5F6FA", "#F2F3F5", "#F2F6FF"};
        for (const char *page : pages) {
            QTest::addRow("blue text on %s", page) << "blue" << page << 4.5;
            QTest::addRow("secondary text on %s", page) << "secondaryText" << page << 4.5;
            QTest::addRow("focus ring on %s", page) << "focusRing" << page << 3.0;
        }
        QTest::addRow("white text on blue") << "#FFFFFF" << "blue" << 4.5;
    }

    void pairs()
    {
        QFETCH(QString, foreground);
        QFETCH(QString, background);
        QFETCH(double, minimum);
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Qel\nQtObject {\n"
                          "  property color blue: Design.blue\n"
                          "  property color secondaryText: Design.secondaryText\n"
                          "  property color focusRing: Design.focusRing\n}",
                          QUrl(QStringLiteral("qrc:/qt/qml/Qel/palette_probe.qml")));
        std::unique_ptr<QObject> design(component.create());
        QVERIFY2(design, qPrintable(component.errorString()));
        auto colour = [&](const QString &name) {
            // "blue" is also a colour name Qt knows, so only "white" and # values are parsed
            // directly; other names are read from the probe object. A name it lacks yields an
            // invalid colour, which the next check catches.
            return name.startsWith(u'#') || name == QLatin1String("white") ? QColor(name)
                                                                            : design->property(name.toLatin1()).value<QColor>();
        };
        const QColor fg = colour(foreground), bg = colour(background);
        QVERIFY2(fg.isValid() && bg.isValid(), qPrintable(foreground + u' ' + background));
        const double ratio = contrast(fg, bg);
        qInfo("%s %s on %s: %.2f:1", qPrintable(foreground), qPrintable(fg.name()), qPrintable(bg.name()), ratio);
        QVERIFY2(ratio >= minimum, qPrintable(QStringLiteral("%1:1 < %2:1").arg(ratio, 0, 'f', 2).arg(minimum)));
    }
};

QTEST_MAIN(TestPaletteContrast)
#include "tst_palette_contrast.moc"
