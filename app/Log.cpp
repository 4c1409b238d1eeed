// The connection log: choosing the file, opening, re-opening, closing, and
// the relay's lines in between.
#include "app/Form.h"

#include "ui/DateTime.h"

#include <ctime>

namespace app {

namespace {

std::string Now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return ui::DateTimeToStr(tm);
}

}  // namespace

void TForm1::LogChkClick() {
    if (!LogChk.Checked()) return;  // clearing the box does not close the log
    std::string name;
    if (!PresetLogName.empty()) {
        // -LOG answers the dialog once.
        name = ui::AddDefaultExt(PresetLogName, SaveDialog1.DefaultExt);
        PresetLogName.clear();
        SaveDialog1.FileName = name;
    } else if (SaveDialog1.Execute()) {
        name = SaveDialog1.FileName;
    } else {
        LogChk.SetChecked(false);
        return;
    }
    OpenByName(name);
}

void TForm1::OpenByName(const std::string& name) {
    // Binding a new name closes the file that is still open, so none of
    // its lines is lost.
    if (LogOpen) {
        LogOpen = false;
        try {
            LogFile.Close();
        } catch (const ui::EInOutError&) {
            LogFile.CloseQuietly();
        }
    }
    LogFile.Assign(name);
    LogFile.SetBufferSize(65536);
    // The log holds the relayed bytes themselves: for its owner only.
    LogFile.SetCreateMode(0600);
    if (ui::FileExists(name)) LogFile.Append();
    else LogFile.Rewrite();
    LogOpen = true;
    logFailed_ = false;
    LogFile.WriteLn("Open LogFile: " + Now());
    ScheduleLogFlush();
}

void TForm1::OpenLog() { OpenByName(SaveDialog1.FileName); }

void TForm1::CloseLog() {
    if (!LogOpen) return;
    // A failure here gives the file up, so that Stop still completes.
    LogOpen = false;
    if (logFlush_) {
        Application().Loop().CancelTimer(logFlush_);
        logFlush_ = 0;
    }
    try {
        LogFile.WriteLn("Close Logfile: " + Now());
        LogFile.Close();
    } catch (const ui::EInOutError& e) {
        // A failed Close leaves the file open: drop it for good.
        LogFile.CloseQuietly();
        Application().ShowMessage(e.what());
    }
}

void TForm1::LogLine(const std::string& text) {
    if (!LogOpen) return;
    try {
        LogFile.WriteLn(text);
        ScheduleLogFlush();
    } catch (const ui::EInOutError& e) {
        // The relay goes on; the user hears of it once per opening.
        if (!logFailed_) {
            logFailed_ = true;
            Application().ShowMessage(e.what());
        }
    }
}

// Lines reach the file by the end of the pass that wrote them, in one write.
void TForm1::ScheduleLogFlush() {
    if (logFlush_) return;
    logFlush_ = Application().Loop().AddTimer(std::chrono::milliseconds(0), false, [this] {
        logFlush_ = 0;
        if (!LogOpen) return;
        try {
            LogFile.Flush();
        } catch (const ui::EInOutError& e) {
            if (!logFailed_) {
                logFailed_ = true;
                Application().ShowMessage(e.what());
            }
        }
    });
}

void TForm1::AccessLogged(const std::string& lines) {
    if (!accessLog_.IsOpen()) return;
    accessLog_.Add(lines);
    if (accessFlush_) return;
    // Every line of this pass in one write, at its end.
    accessFlush_ = Application().Loop().AddTimer(std::chrono::milliseconds(0), false, [this] {
        accessFlush_ = 0;
        try {
            accessLog_.Flush();
        } catch (const std::exception& e) {
            if (!accessFailed_) {
                accessFailed_ = true;
                Application().ShowMessage(e.what());
            }
        }
    });
}

}  // namespace app
