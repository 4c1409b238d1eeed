// -CONTROL: the connection table's right-click menu, which acts on the pair
// of the row clicked, and the wider table with each pair's rates.
#include "app/Form.h"

#include "net/Address.h"
#include "net/Convert.h"

#include <cstdio>
#include <string>

namespace app {

namespace {

constexpr int kRateColWidth = 64;
const char* const kDisconnect = "Disconnect";
const char* const kLimitClient = "Limit this client\u2026";
const char* const kBlockDest = "Block this destination";

}  // namespace

void TForm1::ShowControl() {
    Control = true;
    // Two more columns; the window grows by their width, the status bar with it.
    const int grow = 2 * kRateColWidth;
    Conns.SetColCount(6);
    Conns.SetColWidths(4, kRateColWidth);
    Conns.SetColWidths(5, kRateColWidth);
    Conns.SetWidth(Conns.Width() + grow);
    StatusBar1.SetWidth(StatusBar1.Width() + grow);
    SetClientSize(ClientWidth() + grow, ClientHeight());
    WriteHeader();
    ConnMenu.Name = "ConnMenu";
    ConnMenu.Add(kDisconnect).OnClick = [this](ui::TObject*) { DisconnectClick(); };
    ConnMenu.Add(kLimitClient).OnClick = [this](ui::TObject*) { LimitClientClick(); };
    ConnMenu.Add(kBlockDest).OnClick = [this](ui::TObject*) { BlockDestinationClick(); };
    ConnMenu.OnPopup = [this](ui::TPopupMenu& m) { return ConnMenuPopup(m); };
    Conns.PopupMenu = &ConnMenu;
}

bool TForm1::ConnMenuPopup(ui::TPopupMenu& menu) {
    // A free row, or the header, has nothing to act on.
    if (PopupPair() == 0) return false;
    menu.Find(kDisconnect)->Enabled = true;
    menu.Find(kLimitClient)->Enabled = net::ParseIpLiteral(Conns.Cells(0, Conns.PopupRow())).has_value();
    // Only a rules file can take the block.
    menu.Find(kBlockDest)->Enabled = !RulesFile.empty();
    return true;
}

void TForm1::DisconnectClick() {
    if (uint64_t id = PopupPair()) Service.Disconnect(id);
}

void TForm1::LimitClientClick() {
    if (PopupPair() == 0) return;
    // Taken before the box: while it is open the row may go to another pair.
    const std::string client = Conns.Cells(0, Conns.PopupRow());
    const auto address = net::ParseIpLiteral(client);
    if (!address) return;
    const std::string text =
        Application().InputBox("Limit this client", "Rate of " + client + " each way in KiB/s (0 removes it):", "");
    if (text.empty()) return;  // cancelled
    const auto kib = net::TextToInt(text);
    if (!kib || *kib < 0) {
        Application().ShowMessage("\"" + text + "\" is no rate: a whole number of KiB/s, 0 or more.");
        return;
    }
    Service.LimitClient(*address, static_cast<uint64_t>(*kib) * 1024);
}

void TForm1::BlockDestinationClick() {
    const uint64_t id = PopupPair();
    if (id == 0 || RulesFile.empty()) return;
    const std::string dest = Conns.Cells(1, Conns.PopupRow());
    // The cell is the address connected to; only an address goes into the file.
    if (!net::ParseIpLiteral(dest)) return;
    std::FILE* f = std::fopen(RulesFile.c_str(), "a+");
    if (!f) {
        Application().ShowMessage("Error opening " + RulesFile + ". Nothing was blocked.");
        return;
    }
    // A last line without its end would run into the new one.
    bool newline = false;
    if (std::fseek(f, -1, SEEK_END) == 0) newline = std::fgetc(f) != '\n';
    std::fseek(f, 0, SEEK_END);
    std::string line;
    if (newline) line += '\n';
    line += "route ";
    line += dest;
    line += " block\n";
    const bool written = std::fputs(line.c_str(), f) >= 0;
    if (std::fclose(f) != 0 || !written) {
        Application().ShowMessage("Error writing " + RulesFile + ". Nothing was blocked.");
        return;
    }
    // As SIGHUP: the rules read again, on every loop.
    Reload();
    Service.Disconnect(id);
}

}  // namespace app
