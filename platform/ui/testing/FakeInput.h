#pragma once

#include "platform/ui/Input.h"

namespace platform::ui::testing {

// Input the test sets by hand. "This frame" means until the next Poll, as on the real device:
// Press and Back count for the frame that follows them.
class FakeInput final : public Input {
public:
    void Poll() override {
        pointer.pressedThisFrame = pressPending;
        pressPending = false;
        back = backPending;
        backPending = false;
    }
    Pointer GetPointer() const override { return pointer; }
    bool BackPressedThisFrame() const override { return back; }

    void SetPresent(bool present) { pointer.present = present; }
    void Press(QPointF at) {
        pointer.position = at;
        pointer.held = true;
        pressPending = true;
    }
    void MoveTo(QPointF at) { pointer.position = at; }
    void Release() { pointer.held = false; }
    void PressBack() { backPending = true; }

private:
    Pointer pointer = Present();
    static Pointer Present() {
        Pointer p;
        p.present = true;
        return p;
    }
    bool pressPending = false;
    bool back = false;
    bool backPending = false;
};

}  // namespace platform::ui::testing
