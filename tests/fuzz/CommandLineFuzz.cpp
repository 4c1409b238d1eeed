// The command line: the switch rule against a model, then the window's
// creation with arbitrary words. Words that would listen (-GO) or open a
// log file (-LOG) are left out, so a run touches no network and no file.
#include "FuzzInput.h"

#include "app/Form.h"
#include "proxy/report/Limits.h"
#include "app/Switches.h"
#include "ui/Application.h"
#include "ui/ScriptedDialogs.h"

#include <algorithm>
#include <cctype>

namespace {

// Builds up to nine words from the input and checks app::HasSwitch and app::AnySwitch against
// ModelSwitch, which uppercases the head of a word and treats the rest as its value, so "-p1080"
// matches "-P". The words left after filtering then go to a TForm1, whose controls must show what
// the model reads from them.
bool ModelSwitch(const std::string& word, const std::string& sw) {
    if (word.size() < sw.size()) return false;
    std::string head = word.substr(0, sw.size());
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return head == sw;
}

const char* const kSwitches[] = {"-P", "-GO", "-RH", "-TRAY", "-MIN", "-RES", "-LOG", "-LIMSEND", "-LIMRECV", "-COPY", "-NOGUI", "-HELP"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vfuzz::Input in(data, size);
    std::vector<std::string> words(in.Byte() % 10);
    for (auto& w : words) {
        // Mostly switches, so the rule's branches are reached.
        uint8_t pick = in.Byte();
        w = (pick < 176 ? std::string(kSwitches[pick % 11]) : std::string()) + in.Bytes(12);
        if ((pick & 1) && w.size() > 1) w[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[1])));
    }
    for (const char* sw : kSwitches) {
        bool any = false;
        for (const auto& w : words) {
            VFUZZ_CHECK(app::HasSwitch(w, sw) == ModelSwitch(w, sw));
            any = any || ModelSwitch(w, sw);
        }
        VFUZZ_CHECK(app::AnySwitch(words, sw) == any);
    }
    words.erase(std::remove_if(words.begin(), words.end(),
                               [](const std::string& w) { return ModelSwitch(w, "-GO") || ModelSwitch(w, "-LOG"); }),
                words.end());

    net::EventLoop loop;
    ui::TApplication app{loop};
    ui::TScriptedDialogs dialogs;
    app.SetDialogs(&dialogs);
    app.SetParams(words);
    {
        app::TForm1 form(app);
        app.SetMainForm(&form);
        app.RunHandler([&] { form.FormCreate(); });

        std::string port;
        bool tray = false;
        for (const auto& w : words) {
            if (ModelSwitch(w, "-P")) port = w.substr(2);
            tray = tray || ModelSwitch(w, "-TRAY");
        }
        VFUZZ_CHECK(form.LocalPort.Text() == port);
        VFUZZ_CHECK(form.StartBut.Enabled() == !port.empty());
        VFUZZ_CHECK(form.MinSysTray.Checked() == tray);
        VFUZZ_CHECK(!form.StopBut.Enabled());
        app.SetMainForm(nullptr);
    }
    loop.RunOnce(0);
    app.SetDialogs(nullptr);
    return 0;
}
