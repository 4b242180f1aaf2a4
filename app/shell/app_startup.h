#pragma once

class QQmlApplicationEngine;

// What the qel executable does once its settings are loaded: the font, the services of the
// tunnel and account parts, the root object with its route table, QML network access with the
// app's TLS trust, and the main window (Main.qml). False when the window could not be created.
// Tests that drive the real window start it through here too.
bool startUi(QQmlApplicationEngine &engine);
