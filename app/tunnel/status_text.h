#pragma once

#include <QString>

// The texts under the connect button, shared by the home view and qel-cli.
namespace StatusText {

// "已连接", "未连接", or while a toggle runs "连接..."/"连接.. " and "断连..."/"断连.. " by the
// blink flag.
QString label(bool shownStatus, bool busy, bool blink);

// Elapsed seconds as H:MM:SS with at least two digits per part ("00:00:07", "100:00:00").
QString elapsed(qint64 seconds);

// The routing mode's name: "全局模式" for global, "智能模式" for smart.
QString modeLabel(bool global);

} // namespace StatusText
