/*
 * Parses amount texts into whole cents, calculates with those integers and formats them back for
 * display.
 */
#include "money.h"

#include <QRegularExpression>

namespace Money {

qint64 parseCents(const QString &text)
{
    // Up to 13 whole digits keeps every amount far inside qint64.
    static const QRegularExpression amount(QStringLiteral("^([0-9]{1,13})(?:\\.([0-9]{1,2}))?$"));
    const QRegularExpressionMatch m = amount.match(text);
    if (!m.hasMatch())
        throw MoneyError("not an amount: \"" + text.left(40).toStdString() + '"');
    const qint64 whole = m.captured(1).toLongLong();
    QString fraction = m.captured(2);
    // Pads the fraction to two digits, so "9.5" gives 9 * 100 + 50 = 950 and "12" gives 1200.
    while (fraction.size() < 2)
        fraction += u'0';
    return whole * 100 + fraction.toLongLong();
}

QString format(qint64 cents)
{
    // The sign is split off because -50 / 100 is 0 and would lose it; -50 cents becomes "-0.50".
    const bool negative = cents < 0;
    const qint64 magnitude = negative ? -cents : cents;
    return QStringLiteral("%1%2.%3")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(magnitude / 100)
        .arg(magnitude % 100, 2, 10, QLatin1Char('0'));
}

qint64 payCents(qint64 priceCents, qint64 couponCents)
{
    return qMax<qint64>(0, priceCents - couponCents);
}

QString perDay(const QString &monAvgPrice)
{
    const QString monthly = monAvgPrice.section(u'/', 0, 0);
    if (monthly.isEmpty())
        throw MoneyError("an empty monthly price");
    // "$9.99/月" leaves "9.99", or 999 cents; (999 + 15) / 30 is 33, shown as "0.33".
    const qint64 cents = parseCents(monthly.mid(1));
    // Non-negative, so adding half the divisor before the integer division rounds half up.
    return format((cents + 15) / 30);
}

QString payButtonText(qint64 priceCents, qint64 couponCents)
{
    QString text = QStringLiteral("$") + format(payCents(priceCents, couponCents));
    // The coupon is shown in full even when it exceeds the price: 300 and 500 cents give "$0.00
    // 优惠券减$5.00 立即购买".
    if (couponCents > 0)
        text += QStringLiteral(" 优惠券减$") + format(couponCents) + u' ';
    else
        text += u' ';
    return text + QStringLiteral("立即购买");
}

} // namespace Money
