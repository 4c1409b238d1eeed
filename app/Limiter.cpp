// The two shared bandwidth limits: budgets from the edits, the boxes that
// switch them on, and the tick that resets the counts and resumes reading.
#include "app/Form.h"

#include "proxy/report/Limits.h"
#include "net/Convert.h"

namespace app {

void TForm1::LimitEditChanged(ui::TEdit& edt, ui::TCheckBox& chk, proxy::TRelaxed<int64_t>& budget) {
    if (auto v = net::TextToInt(edt.Text())) {
        budget = static_cast<int64_t>(*v) * 512;
        chk.SetEnabled(true);
    } else {
        chk.SetEnabled(false);  // the budget keeps its value
    }
}

void TForm1::LSndEdtChange() { LimitEditChanged(LSndEdt, LSndChk, Limits.SndBudget); }
void TForm1::LRcvEdtChange() { LimitEditChanged(LRcvEdt, LRcvChk, Limits.RcvBudget); }

void TForm1::LimitCheckChanged(ui::TCheckBox& chk, ui::TEdit& edt, proxy::TLimitFlag& limited) {
    edt.SetEnabled(!chk.Checked());
    if (limited == 1) {
        // Switching off: one tick while the flag is still set; its resumes
        // see the limit as gone, so even a negative budget lets them read.
        switchingOff_ = &limited;
        Timer1Timer();
        switchingOff_ = nullptr;
    }
    // What workers counted while it was off is what it starts from; the
    // second fold takes what they counted before they saw the flag.
    const bool sending = &limited == &Limits.SndLimited;
    if (chk.Checked()) Limits.FoldLocalCounts(sending);
    limited = chk.Checked() ? 1 : 0;
    if (chk.Checked()) Limits.FoldLocalCounts(sending);
}

void TForm1::LSndChkClick() { LimitCheckChanged(LSndChk, LSndEdt, Limits.SndLimited); }
void TForm1::LRcvChkClick() { LimitCheckChanged(LRcvChk, LRcvEdt, Limits.RcvLimited); }

void TForm1::Timer1Timer() {
    Service.Tick(switchingOff_);
}

}  // namespace app
