/*
 * Keeps at most one repeating loop timer, with id_ 0 when there is none; changed settings go
 * through Update, which replaces it.
 */
#include "ui/Timer.h"

#include <chrono>

namespace ui {

TTimer::TTimer(net::EventLoop& loop) : loop_(loop) { Update(); }

TTimer::~TTimer() {
    // The callback captures this, so it must not outlive the object.
    if (id_) loop_.CancelTimer(id_);
}

void TTimer::SetInterval(unsigned ms) {
    if (ms == interval_) return;
    interval_ = ms;
    Update();
}

void TTimer::SetEnabled(bool v) {
    if (v == enabled_) return;
    enabled_ = v;
    Update();
}

void TTimer::Update() {
    if (id_) loop_.CancelTimer(id_);
    id_ = 0;
    if (!enabled_ || interval_ == 0) return;
    id_ = loop_.AddTimer(std::chrono::milliseconds(interval_), true, [this] {
        if (OnTimer) OnTimer(this);
    });
}

}  // namespace ui
