// The two shared bandwidth limits: budgets from the edits, the boxes that
// switch them on, and the tick that resets the counts and resumes reading.
#include "app/Form.h"

#include "proxy/Limits.h"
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

void TForm1::LSndEdtChange() { LimitEditChanged(LSndEdt, LSndChk, proxy::Limits().SndBudget); }
void TForm1::LRcvEdtChange() { LimitEditChanged(LRcvEdt, LRcvChk, proxy::Limits().RcvBudget); }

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

void TForm1::LSndChkClick() { LimitCheckChanged(LSndChk, LSndEdt, proxy::Limits().SndLimited); }
void TForm1::LRcvChkClick() { LimitCheckChanged(LRcvChk, LRcvEdt, proxy::Limits().RcvLimited); }

void TForm1::Timer1Timer() { Relay1.Tick(switchingOff_); }

}  // namespace app
