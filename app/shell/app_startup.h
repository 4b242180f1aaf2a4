#pragma once

class QQmlApplicationEngine;

// Before the application exists: what the web engine needs of it, without loading the engine
// (GL context sharing; a GL scene graph). The web screens load the engine when the first of them
// is created. Run as root (Linux), it also turns the engine's sandbox off, with one log line:
// the engine refuses root otherwise. Nothing of the kind for any other user.
void prepareWebEngine();
// Before the first web view is made, on the UI thread: the GL context the engine shares, when
// the application was made without one. Nothing when there is one already.
void prepareWebEngineContext();
// QEL_WEB_ENGINE_AT_START=1: loads the web engine now, as starts did before (for comparing the
// two). Otherwise nothing.
// A build without the engine (QEL_WEB_ENGINE=0) has these three do nothing: its web screens hand
// their page to the system browser.
void loadWebEngineIfAskedAtStart(QQmlApplicationEngine &engine);

// What the qel executable does once its settings are loaded: the font, the services of the
// tunnel and account parts, the root object with its route table, QML network access with the
// app's TLS trust, and the main window (Main.qml). False when the window could not be created.
// Tests that drive the real window start it through here too.
bool startUi(QQmlApplicationEngine &engine);
