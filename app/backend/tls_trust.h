#pragma once

#include <QSslConfiguration>

namespace qel {

// The TLS settings every client of the app uses: peers are always verified, against the
// system's trust store plus the certificates of the extraCaFile setting (a local test CA, or a
// private CA of a deployment).
QSslConfiguration trustedSslConfiguration();
// Reads the trust store on a thread of the pool, so that the first client (at start, before the
// first frame) finds it ready. Harmless to call more than once.
void prepareTrustInBackground();

} // namespace qel
