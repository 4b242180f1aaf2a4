#pragma once

#include <QString>
#include <optional>

// One line of the [Rule] section. A "FINAL" rule has no value.
struct Rule
{
    std::optional<QString> type;
    std::optional<QString> value;
    std::optional<QString> target;

    QString toString() const;
};
