#pragma once

#include <QString>
#include <stdexcept>

// An amount text from the backend that is not a plain decimal amount.
class MoneyError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Dollar amounts as whole cents. Amounts travel as texts ("30.00", "9.5", "12"); they are read
// into integers so that nothing shown or compared goes through binary floating point.
namespace Money {

// "12", "12.5", "12.50" -> cents. Anything else (a sign, blanks, a third decimal, an exponent,
// an empty or absurdly long text) raises MoneyError: an amount is never guessed.
qint64 parseCents(const QString &text);

// 2550 -> "25.50"; a negative amount keeps its sign ("-0.50").
QString format(qint64 cents);

// What is charged: the price less the coupon, never below zero.
qint64 payCents(qint64 priceCents, qint64 couponCents);

// The per-day figure of a monthly price ("$9.99/月"): the text before the first "/" without its
// leading sign character, divided by 30 and rounded half-up to the cent, formatted. Raises
// MoneyError when that number is not an amount.
QString perDay(const QString &monAvgPrice);

// The pay button: "$25.00 优惠券减$5.00 立即购买", or "$30.00 立即购买" without a coupon.
QString payButtonText(qint64 priceCents, qint64 couponCents);

} // namespace Money
