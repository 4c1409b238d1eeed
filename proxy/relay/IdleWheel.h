#pragma once
// What moves nothing for a time-out. Each entry sits in the slot of the
// moment it could first have been idle that long, and a tick looks only at
// the slots whose moment has come: an entry costs one look per time-out,
// never one per byte, and never one for the other entries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace proxy {

class TIdleWheel;

// An entry's place in a wheel; it leaves when it is destroyed.
class TIdleEntry {
public:
    TIdleEntry() = default;
    ~TIdleEntry() { Leave(); }
    TIdleEntry(const TIdleEntry&) = delete;
    TIdleEntry& operator=(const TIdleEntry&) = delete;

    bool Listed() const { return prev_ != nullptr; }
    void Leave();

private:
    friend class TIdleWheel;
    TIdleEntry* prev_ = nullptr;
    TIdleEntry* next_ = nullptr;
    TIdleWheel* wheel_ = nullptr;
    std::chrono::steady_clock::time_point due_{};
};

class TIdleWheel {
public:
    using Clock = std::chrono::steady_clock;
    // step: how finely the dues are told apart; span: the longest wait
    // from now to a due, which sizes the wheel.
    TIdleWheel(std::chrono::milliseconds step, std::chrono::milliseconds span, Clock::time_point start);
    ~TIdleWheel();  // every entry leaves
    TIdleWheel(const TIdleWheel&) = delete;
    TIdleWheel& operator=(const TIdleWheel&) = delete;

    // Lists e (again) for due.
    void Arm(TIdleEntry& e, Clock::time_point due);
    size_t Size() const { return count_; }
    std::chrono::milliseconds Step() const { return step_; }
    // Takes out every entry due by now and hands each to due(entry) once;
    // due may arm it again, or end whatever entries it likes.
    template <class F>
    void Expire(Clock::time_point now, F&& due) {
        const int64_t last = SlotFloor(now);
        // A late tick need not go round more than once.
        int64_t from = swept_ + 1;
        if (last - from >= static_cast<int64_t>(mask_)) from = last - static_cast<int64_t>(mask_);
        for (int64_t n = from; n <= last; ++n) {
            swept_ = n;
            Detach(slots_[static_cast<size_t>(n) & mask_]);
            while (pending_.next_ != &pending_) {
                TIdleEntry& e = *pending_.next_;
                e.Leave();
                if (e.due_ > now) Arm(e, e.due_);  // a later round of this slot
                else due(e);
            }
        }
    }

private:
    friend class TIdleEntry;
    int64_t SlotFloor(Clock::time_point t) const;
    int64_t SlotCeil(Clock::time_point t) const;
    static void Link(TIdleEntry& head, TIdleEntry& e);
    // Moves a slot's entries onto pending_.
    void Detach(TIdleEntry& slot);

    std::chrono::milliseconds step_;
    Clock::time_point start_;
    size_t mask_;
    std::unique_ptr<TIdleEntry[]> slots_;
    TIdleEntry pending_;  // the slot a tick is going through
    int64_t swept_ = 0;   // the last slot looked at
    size_t count_ = 0;
};

}  // namespace proxy
