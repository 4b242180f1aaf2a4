#!/usr/bin/env python3
# Owns the keyring's bus name (org.freedesktop.secrets) and never reads a message, so every call
# to it waits until the caller gives up: a keyring that never answers.
import sys
import time

import dbus

bus = dbus.SessionBus()
if bus.request_name("org.freedesktop.secrets", dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("org.freedesktop.secrets is taken")
print("ready", flush=True)
while True:
    time.sleep(3600)
