/*
 * Keeps three process-wide values in file-local variables, with no lock and no change signal: a
 * reader sees a new value at its next call.
 */
#include "runtime_values.h"

namespace qel {
namespace {

QString g_baseUrl;
int g_apiProxyPort = kRelayProxyPort;
bool g_inChina = false;

} // namespace

QString baseUrl()
{
    return g_baseUrl;
}

void setBaseUrl(const QString &url)
{
    g_baseUrl = url;
}

int apiProxyPort()
{
    return g_apiProxyPort;
}

void setApiProxyPort(int port)
{
    g_apiProxyPort = port;
}

bool inChina()
{
    return g_inChina;
}

void setInChina(bool value)
{
    g_inChina = value;
}

} // namespace qel
