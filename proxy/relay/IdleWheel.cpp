#include "proxy/relay/IdleWheel.h"

#include <algorithm>

namespace proxy {

void TIdleEntry::Leave() {
    if (!prev_) return;
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    if (wheel_) --wheel_->count_;
    wheel_ = nullptr;
}

TIdleWheel::TIdleWheel(std::chrono::milliseconds step, std::chrono::milliseconds span, Clock::time_point start)
    : step_(std::max(step, std::chrono::milliseconds(1))), start_(start) {
    // Enough slots that no due within span shares a slot with another
    // round, up to a bound: beyond it, an entry is looked at a few times.
    const int64_t want = span / step_ + 2;
    size_t n = 4;
    while (static_cast<int64_t>(n) < want && n < 4096) n <<= 1;
    mask_ = n - 1;
    slots_ = std::make_unique<TIdleEntry[]>(n);
    for (size_t i = 0; i < n; ++i) slots_[i].prev_ = slots_[i].next_ = &slots_[i];
    pending_.prev_ = pending_.next_ = &pending_;
}

TIdleWheel::~TIdleWheel() {
    auto clear = [](TIdleEntry& head) {
        for (TIdleEntry* e = head.next_; e != &head;) {
            TIdleEntry* next = e->next_;
            e->prev_ = e->next_ = nullptr;
            e->wheel_ = nullptr;
            e = next;
        }
        head.prev_ = head.next_ = nullptr;
    };
    for (size_t i = 0; i <= mask_; ++i) clear(slots_[i]);
    clear(pending_);
}

int64_t TIdleWheel::SlotFloor(Clock::time_point t) const {
    if (t <= start_) return 0;
    return (t - start_) / step_;
}

int64_t TIdleWheel::SlotCeil(Clock::time_point t) const {
    if (t <= start_) return 0;
    auto d = t - start_;
    int64_t n = d / step_;
    return d % step_ == Clock::duration::zero() ? n : n + 1;
}

void TIdleWheel::Link(TIdleEntry& head, TIdleEntry& e) {
    e.prev_ = head.prev_;
    e.next_ = &head;
    head.prev_->next_ = &e;
    head.prev_ = &e;
}

void TIdleWheel::Arm(TIdleEntry& e, Clock::time_point due) {
    e.Leave();
    e.due_ = due;
    // A slot already looked at comes round again only later: the next one.
    const int64_t n = std::max(SlotCeil(due), swept_ + 1);
    Link(slots_[static_cast<size_t>(n) & mask_], e);
    e.wheel_ = this;
    ++count_;
}

void TIdleWheel::Detach(TIdleEntry& slot) {
    if (slot.next_ == &slot) return;
    // Spliced whole onto pending_, which is empty between ticks.
    TIdleEntry* first = slot.next_;
    TIdleEntry* last = slot.prev_;
    first->prev_ = pending_.prev_;
    pending_.prev_->next_ = first;
    last->next_ = &pending_;
    pending_.prev_ = last;
    slot.prev_ = slot.next_ = &slot;
}

}  // namespace proxy
