// The two shared bandwidth limits: budgets from the edits, the boxes that
// switch them on, and the tick that resets the counts and resumes reading.
#include "app/Form.h"

#include "app/Limiter.h"
#include "net/Convert.h"

namespace app {

void TForm1::LimitEditChanged(ui::TEdit& edt, ui::TCheckBox& chk, int64_t& budget) {
    if (auto v = net::TextToInt(edt.Text())) {
        budget = static_cast<int64_t>(*v) * 512;
        chk.SetEnabled(true);
    } else {
        chk.SetEnabled(false);  // the budget keeps its value
    }
}

void TForm1::LSndEdtChange() { LimitEditChanged(LSndEdt, LSndChk, Limits().SndBudget); }
void TForm1::LRcvEdtChange() { LimitEditChanged(LRcvEdt, LRcvChk, Limits().RcvBudget); }

void TForm1::LimitCheckChanged(ui::TCheckBox& chk, ui::TEdit& edt, uint8_t& limited) {
    edt.SetEnabled(!chk.Checked());
    if (limited == 1) {
        // Switching off: one tick while the flag is still set; its resumes
        // see the limit as gone, so even a negative budget lets them read.
        switchingOff_ = &limited;
        Timer1Timer();
        switchingOff_ = nullptr;
    }
    limited = chk.Checked() ? 1 : 0;
}

void TForm1::LSndChkClick() { LimitCheckChanged(LSndChk, LSndEdt, Limits().SndLimited); }
void TForm1::LRcvChkClick() { LimitCheckChanged(LRcvChk, LRcvEdt, Limits().RcvLimited); }

void TForm1::Timer1Timer() {
    TLimits& L = Limits();
    bool send = L.SndLimited == 1 && L.SndCount > L.SndBudget;
    bool recv = L.RcvLimited == 1 && L.RcvCount > L.RcvBudget;
    if (!send && !recv) return;
    // The handlers below can change the list: go over a snapshot.
    std::vector<uint64_t> serials;
    for (int32_t i = 0; i < BinaryServer1.ClientCount(); ++i) serials.push_back(BinaryServer1.Clients(i)->Serial());
    auto resume = [&](MyBufferedSocket* s, bool fromClient) {
        if (!s || !s->Paused) return;
        if (!s->Connected()) {
            s->Paused = 0;
            return;
        }
        // One socket's error ends its own resume, not the tick.
        try {
            s->RecvBuffer();
            if (fromClient) BinaryServer1ReadBufferFull(s);
            else BinaryClient1ReadBufferFull(s);
        } catch (...) {
            Application().HandleException(std::current_exception());
        }
    };
    auto each = [&](const std::function<void(MyBufferedSocket*)>& f) {
        for (uint64_t serial : serials) {
            for (int32_t i = 0; i < BinaryServer1.ClientCount(); ++i) {
                net::TSocketBase* s = BinaryServer1.Clients(i);
                if (s->Serial() != serial) continue;
                f(dynamic_cast<MyBufferedSocket*>(s));
                break;
            }
        }
    };
    if (send) {
        L.SndCount = 0;
        if (switchingOff_ == &L.SndLimited) L.SndLimited = 0;
        each([&](MyBufferedSocket* s) { resume(s, true); });
    }
    if (recv) {
        L.RcvCount = 0;
        if (switchingOff_ == &L.RcvLimited) L.RcvLimited = 0;
        each([&](MyBufferedSocket* s) { resume(s ? s->Partner() : nullptr, false); });
    }
}

}  // namespace app
