#pragma once

#include <QString>

// The three values the whole process shares. Each lives here and only here; everything else
// reads and writes them through these functions. All access happens on the UI thread.
namespace qel {

// The backend origin ("https://host[:port]", no path, no trailing "/") that every backend path
// is appended to. Set by the start step and by endpoint selection (ServerModel); empty until then.
QString baseUrl();
void setBaseUrl(const QString &url);

// The local SOCKS5 port through which the API client connects when it was made inside mainland
// China: 9717 (the relay tunnel) while the user's tunnel is down, 7890 while it is up. Written
// by the connection controller only; read by the API client each time it opens a connection.
inline constexpr int kRelayProxyPort = 9717;
inline constexpr int kTunnelProxyPort = 7890;
int apiProxyPort();
void setApiProxyPort(int port);

// True when region detection placed the client inside mainland China (also after a failed
// detection). The API client reads it for every call, so its route follows detection. Not the
// stored QEL_IS_CNIP.
bool inChina();
void setInChina(bool value);

} // namespace qel
