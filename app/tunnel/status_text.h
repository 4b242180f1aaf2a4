#pragma once

#include <QString>

// The texts under the connect button, shared by the home view and qel-cli.
namespace StatusText {

// "已连接", "未连接", or while a toggle runs "连接..."/"连接.. " and "断连..."/"断连.. " by the
// blink flag.
QString label(bool shownStatus, bool busy, bool blink);

// While the tunnel heals: "正在重新连接…", or "未连接（网络已断开）" while the machine is offline.
QString reconnecting(bool offline);

// What is said once a reconnection moved the tunnel to another node.
QString failedOver(const QString &nodeName);

// Elapsed seconds as H:MM:SS with at least two digits per part ("00:00:07", "100:00:00").
QString elapsed(qint64 seconds);

// The routing mode's name: "全局模式" for global, "智能模式" for smart.
QString modeLabel(bool global);

// A byte count for people: "512 B", "1.5 KB", "12.0 MB", "3.25 GB" (powers of 1024).
QString bytes(quint64 count);

// The line under the status label while connected: "↑ 1.5 KB/s  ↓ 12.0 MB/s".
QString rates(quint64 upPerSecond, quint64 downPerSecond);

// Totals for qel-cli status: "↑ 1.5 KB  ↓ 12.0 MB  连接 3".
QString totals(quint64 up, quint64 down, quint32 connections);

} // namespace StatusText
