#pragma once
// A periodic timer on the message loop. It runs while Enabled and Interval
// is above 0; enabling it, or changing Interval while it runs, starts a
// fresh interval.

#include "net/EventLoop.h"
#include "ui/Object.h"

namespace ui {

class TTimer : public TComponent {
public:
    explicit TTimer(net::EventLoop& loop);
    ~TTimer() override;

    unsigned Interval() const { return interval_; }
    void SetInterval(unsigned ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v);

    TNotifyEvent OnTimer;

private:
    void Update();

    net::EventLoop& loop_;
    net::TimerId id_ = 0;
    unsigned interval_ = 1000;
    bool enabled_ = true;
};

}  // namespace ui
