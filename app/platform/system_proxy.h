#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

// The desktop's own proxy setting, which browsers and most applications follow. One form per
// platform; each call runs to its end on the calling thread (it may start short commands), so
// callers on the UI thread run it on a thread of their own.
class SystemProxy
{
public:
    virtual ~SystemProxy() = default;

    // What the desktop holds now, enough to put back exactly what was there. Empty when this
    // machine has no proxy setting this form knows how to change (apply then does nothing).
    virtual QJsonObject capture() = 0;
    // Points the desktop at an HTTP and SOCKS5 proxy on host:port, with local addresses left
    // direct. Only the settings that `captured` (what capture returned) holds are changed: a
    // desktop whose setting could not be saved is never pointed at a port it could not be put
    // back from. False when a change failed.
    virtual bool apply(const QString &host, quint16 port, const QJsonObject &captured) = 0;
    // Puts back what capture returned. False when something could not be put back.
    virtual bool restore(const QJsonObject &saved) = 0;
    // The quick first part of a restore: puts back only what decides whether applications use a
    // proxy at all (GNOME's mode, KDE's proxy type), when the saved setting used none, so that the
    // port can close at once and the rest follow. Returns what is left for restore, or nothing
    // when this setting has no such part or it could not be put back (then restore does it all).
    virtual std::optional<QJsonObject> restoreUse(const QJsonObject &saved)
    {
        Q_UNUSED(saved);
        return std::nullopt;
    }
    // One line for the log when capture found nothing to set: how to use the port by hand.
    virtual QString manualHint(const QString &host, quint16 port) const = 0;

    // The part of `saved` (what capture returned) whose desktops still point at host:port as
    // apply left them, or cannot be read now (a put-back is then the safe side). Empty: each of
    // them points elsewhere now, as the user or another program set it.
    virtual QJsonObject stillPointingAt(const QJsonObject &saved, const QString &host, quint16 port) = 0;

    // Waits for a change of the setting on a thread of its own: arm() before reading the setting,
    // then wait(), which returns on a change notification, after `ms`, or at cancel() (from any
    // thread). This form has no notification and only waits: a poll.
    class ChangeWaiter
    {
    public:
        virtual ~ChangeWaiter() = default;
        virtual void arm() {}
        virtual void wait(int ms)
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_cancelled; });
        }
        virtual void cancel()
        {
            {
                std::lock_guard lock(m_mutex);
                m_cancelled = true;
            }
            m_wake.notify_all();
        }
        bool cancelled()
        {
            std::lock_guard lock(m_mutex);
            return m_cancelled;
        }

    protected:
        std::mutex m_mutex;
        std::condition_variable m_wake;
        bool m_cancelled = false;
    };
    virtual std::unique_ptr<ChangeWaiter> changeWaiter() { return std::make_unique<ChangeWaiter>(); }

    // The form for this platform.
    static std::unique_ptr<SystemProxy> create();
};
