/*
 * Keeps the shared byte counts of a tick and the lists of sockets paused on them. Relays register
 * counts of their own, which are folded into the shared ones under a lock, and ResetSpent tells
 * its caller which directions may resume. Paused sockets hang on a ring closed by a dummy head, so
 * linking needs no end cases.
 */
#include "proxy/report/Limits.h"

#include <algorithm>

namespace proxy {

// Both directions are tested before anything is cleared, since clearing a count makes its test
// false. switchingOff is matched by address, so it must point at a flag of this object.
TLimits::TSpent TLimits::ResetSpent(const TLimitFlag* switchingOff) {
    const TSpent spent{SendSpent(), RecvSpent()};
    if (spent.send) {
        SndCount = 0;
        if (switchingOff == &SndLimited) SndLimited = 0;
    }
    if (spent.recv) {
        RcvCount = 0;
        if (switchingOff == &RcvLimited) RcvLimited = 0;
    }
    return spent;
}

void TLimits::RegisterLocalCounts(TLocalCounts* c) {
    std::lock_guard<std::mutex> lock(mu_);
    locals_.push_back(c);
}

void TLimits::UnregisterLocalCounts(TLocalCounts* c) {
    std::lock_guard<std::mutex> lock(mu_);
    locals_.erase(std::remove(locals_.begin(), locals_.end(), c), locals_.end());
}

// Exchange reads and zeroes in one step, so bytes a worker adds meanwhile stay for the next fold.
void TLimits::FoldLocalCounts(bool sending) {
    std::lock_guard<std::mutex> lock(mu_);
    for (TLocalCounts* c : locals_) {
        if (sending) SndCount += c->Snd.Exchange(0);
        else RcvCount += c->Rcv.Exchange(0);
    }
}

void TLimits::ResetLocalCounts() {
    std::lock_guard<std::mutex> lock(mu_);
    for (TLocalCounts* c : locals_) {
        c->Snd = 0;
        c->Rcv = 0;
    }
}

// A null next_ means not linked, so a second call does nothing.
void TLimiterHold::Unlink() {
    if (!next_) return;
    prev_->next_ = next_;
    next_->prev_ = prev_;
    prev_ = next_ = nullptr;
}

TLimiterHolds::TLimiterHolds() { head_.prev_ = head_.next_ = &head_; }

TLimiterHolds::~TLimiterHolds() {
    while (PopFront()) {
    }
}

void TLimiterHolds::PushBack(TLimiterHold& h) {
    h.prev_ = head_.prev_;
    h.next_ = &head_;
    head_.prev_->next_ = &h;
    head_.prev_ = &h;
}

void TLimiterHolds::Add(TLimiterHold& h, uint64_t order) {
    h.Unlink();
    h.order_ = order;
    PushBack(h);
}

void TLimiterHolds::MoveSortedTo(TLimiterHolds& to) {
    // Gathered first, because unlinking during the walk would clear the next_ it follows.
    std::vector<TLimiterHold*> all;
    for (TLimiterHold* h = head_.next_; h != &head_; h = h->next_) all.push_back(h);
    // Mostly in order already: paused as their reads came.
    std::stable_sort(all.begin(), all.end(), [](const TLimiterHold* a, const TLimiterHold* b) { return a->order_ < b->order_; });
    for (TLimiterHold* h : all) {
        h->Unlink();
        to.PushBack(*h);
    }
}

MyBufferedSocket* TLimiterHolds::PopFront() {
    if (Empty()) return nullptr;
    TLimiterHold* h = head_.next_;
    h->Unlink();
    return h->socket_;
}

}  // namespace proxy
