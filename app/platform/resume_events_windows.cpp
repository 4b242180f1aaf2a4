#include "resume_events.h"

#include <windows.h>

namespace ResumeEvents {
namespace {

constexpr wchar_t kWindowClass[] = L"QelResumeListener";

class WindowListener final : public Listener
{
public:
    explicit WindowListener(std::function<void()> onResume) : m_onResume(std::move(onResume))
    {
        const HINSTANCE module = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &WindowListener::proc;
        wc.hInstance = module;
        wc.lpszClassName = kWindowClass;
        // A second listener finds the class already there.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return;
        // Top-level and never shown: a message-only window (HWND_MESSAGE) gets no broadcasts.
        m_window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module,
                                   this);
    }

    ~WindowListener() override
    {
        if (m_window)
            DestroyWindow(m_window);
    }

    bool listening() const { return m_window != nullptr; }

private:
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lParam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        } else if (message == WM_POWERBROADCAST) {
            // Automatic resume comes with every wake; PBT_APMRESUMESUSPEND follows it only when a
            // user is there, so it is not counted a second time.
            auto *self = reinterpret_cast<WindowListener *>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (wParam == PBT_APMRESUMEAUTOMATIC && self && self->m_onResume)
                self->m_onResume();
            return TRUE;
        } else if (message == WM_NCDESTROY) {
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    std::function<void()> m_onResume;
    HWND m_window = nullptr;
};

} // namespace

std::unique_ptr<Listener> listen(std::function<void()> onResume)
{
    auto listener = std::make_unique<WindowListener>(std::move(onResume));
    if (!listener->listening())
        return nullptr;
    return listener;
}

} // namespace ResumeEvents
