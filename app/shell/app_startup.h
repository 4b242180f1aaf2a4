#pragma once

class QQmlApplicationEngine;

// Before the application exists: what the web engine needs of it, without loading the engine.
// The web screens load the engine when the first of them is created. With a GL scene graph the
// engine shares its GL context, which must be turned on before the application; with the
// software scene graph the engine draws without GL, and turning sharing on would create a GL
// context (and load a GL driver) at start for nothing. QEL_WEB_ENGINE_AT_START=1 turns sharing
// on in any case, as starts were before (for comparing the two).
void prepareWebEngine();
// QEL_WEB_ENGINE_AT_START=1: loads the web engine now, as starts did before. Otherwise nothing.
void loadWebEngineIfAskedAtStart(QQmlApplicationEngine &engine);

// What the qel executable does once its settings are loaded: the font, the services of the
// tunnel and account parts, the root object with its route table, QML network access with the
// app's TLS trust, and the main window (Main.qml). False when the window could not be created.
// Tests that drive the real window start it through here too.
bool startUi(QQmlApplicationEngine &engine);
