/*
 * Makes one CJK family the application's default font, with substitutes tried in the listed order
 * where it is missing.
 */
#include "app_font.h"

#include <QFont>
#include <QGuiApplication>
#include <QStringList>

void installAppFont()
{
    const QString family = QStringLiteral("微软雅黑");
    QFont::insertSubstitutions(family, {QStringLiteral("Microsoft YaHei"),
                                        QStringLiteral("Noto Sans CJK SC"),
                                        QStringLiteral("Source Han Sans SC"),
                                        QStringLiteral("WenQuanYi Micro Hei"),
                                        QStringLiteral("Droid Sans Fallback")});
    QFont font(family);
    // With none of the listed families installed, the hint steers matching to a sans-serif face.
    font.setStyleHint(QFont::SansSerif);
    QGuiApplication::setFont(font);
}
