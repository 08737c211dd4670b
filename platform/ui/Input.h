#pragma once

#include <QPointF>
#include <QPointer>
#include <QObject>

class QWidget;

namespace platform::ui {

// The pointer as one frame sees it. Positions are in the panel's units, origin top left.
struct Pointer {
    bool present = false;           // there is a pointing device
    QPointF position;               // where it is (or was last)
    bool pressedThisFrame = false;  // a press began since the last frame
    bool held = false;              // it is pressed now
};

// Input read once per frame, beside the toolkit's own events (the pull gesture, the back key).
// Poll latches what happened since the last frame. Main thread only.
class Input {
public:
    virtual ~Input() = default;
    virtual void Poll() = 0;
    virtual Pointer GetPointer() const = 0;
    // The back key (Escape on the desktop) was pressed since the last frame.
    virtual bool BackPressedThisFrame() const = 0;
};

// The desktop's input: the mouse over the window (Qt turns touches into mouse events where the
// platform gives them) and the Escape key of that window. An Escape that closes one of the app's
// other windows (a file dialog) or a drop-down's open list is theirs, not the back key.
class QtInput final : public QObject, public Input {
public:
    QtInput();
    ~QtInput() override;
    // The window whose mouse and back key count; its native window is made if need be.
    void SetWindow(QWidget* window);

    void Poll() override;
    Pointer GetPointer() const override { return pointer; }
    bool BackPressedThisFrame() const override { return back; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QObject> watchedWindow;
    QPointF position;
    bool held = false;
    unsigned presses = 0;
    unsigned pressesSeen = 0;
    unsigned backs = 0;
    unsigned backsSeen = 0;
    bool popupEscaped = false;  // the Escape under way closed an open list
    bool escapeSeen = false;
    quint64 lastEscape = 0;  // the time of the last Escape press the window got
    Pointer pointer;
    bool back = false;
};

// Where the UI goes and what it reads, installed by the app (and by tests) before the UI is made.
struct Toolkit {
    QWidget* window = nullptr;  // the panel fills it; null: the panel is a window of its own
    Input* input = nullptr;

    static void Install(const Toolkit& toolkit);
    static const Toolkit& Current();
};

class ScopedToolkit {
public:
    explicit ScopedToolkit(const Toolkit& toolkit) : previous(Toolkit::Current()) { Toolkit::Install(toolkit); }
    ~ScopedToolkit() { Toolkit::Install(previous); }
    ScopedToolkit(const ScopedToolkit&) = delete;
    ScopedToolkit& operator=(const ScopedToolkit&) = delete;

private:
    Toolkit previous;
};

}  // namespace platform::ui
