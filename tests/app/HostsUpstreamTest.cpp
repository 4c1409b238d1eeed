// The permitted-host file and the upstream server's settings.

#include "app/HostsFile.h"
#include "support/Window.h"

#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace vtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ------------------------------------------------------------- parsing

struct EntriesCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string content;
    std::vector<std::string> entries;
};

class HostEntries : public ::testing::TestWithParam<EntriesCase> {};

// Compares the whole list, so order, repeats and empty entries count as well as the text.
TEST_P(HostEntries, Parse) { EXPECT_EQ(app::ParseHostEntries(GetParam().content), GetParam().entries); }

// CR, LF and CR LF each end one entry, and an ending at the very end of the file adds no empty
// one. LF followed by CR is two endings, hence the empty entry between "a" and "b". Byte 0x1a
// stops the parse even inside an entry, keeping what came before it. Its literal is split in one
// case because the digits of "127" would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Files, HostEntries,
    ::testing::Values(EntriesCase{"CarriageReturn", "127.0.0.2\r127.0.0.3", {"127.0.0.2", "127.0.0.3"}},
                      EntriesCase{"CrLf", "127.0.0.2\r\n127.0.0.3\r\n", {"127.0.0.2", "127.0.0.3"}},
                      EntriesCase{"LoneLineFeed", "127.0.0.2\n127.0.0.3\n", {"127.0.0.2", "127.0.0.3"}},
                      EntriesCase{"CtrlZEndsTheFile", "127.0.0.2\r\n\x1a" "127.0.0.3\r\n", {"127.0.0.2"}},
                      EntriesCase{"CtrlZInsideAnEntry", "127.0\x1a.0.2", {"127.0"}},
                      EntriesCase{"TrailingBlankKept", "127.0.0.2 \r\n", {"127.0.0.2 "}},
                      EntriesCase{"EmptyLinesAndDuplicatesKept", "a\r\n\r\n\na\r\n", {"a", "", "", "a"}},
                      EntriesCase{"LineFeedThenCarriageReturn", "a\n\rb", {"a", "", "b"}},
                      EntriesCase{"EmptyFile", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------- admission by list

class HostList : public ::testing::Test {
protected:
    void SetUp() override {
        p.Create();
        // A fatal failure in SetUp skips the test body, so the tests never run against a window
        // that is not listening.
        ASSERT_NE(p.Start(), 0);
    }
    void SetRestrict(bool on) {
        // Ticking the box is what loads ok_hosts.txt, so the file must be written first. The box
        // may be clear again afterwards: a failed load unticks it.
        p.Run([&] { p.form->RestrictChk.SetChecked(on); });
    }
    // Whether a client from that source address gets through: granted and
    // relayed, or closed without a byte.
    bool Admitted(const char* from) {
        auto client = ConnectTo(p.port, from);
        client->Send(Request(dest.Port()));
        std::unique_ptr<Peer> d;
        bool settled = p.RunUntil([&] {
            // Holds the destination's end open until the reply has been judged; dropping it at
            // once could close the pair and make an admitted client look refused.
            if (!d) d = dest.Accept();
            client->Pump();
            // Eight bytes are a whole reply. A client that is neither answered nor closed in time
            // fails the settled check below.
            return client->In.size() >= 8 || client->Closed();
        });
        EXPECT_TRUE(settled) << from;
        // Tested before the reply, so a connection that was granted and then closed counts as
        // refused and fails the check for stray data.
        if (client->Closed()) {
            EXPECT_THAT(client->In, IsEmpty()) << from << " was refused with data";
            return false;
        }
        EXPECT_EQ(client->In, Granted()) << from;
        return true;
    }
    std::vector<bool> Admissions() {
        return {Admitted("127.0.0.1"), Admitted("127.0.0.2"), Admitted("127.0.0.3"), Admitted("127.0.0.4")};
    }

    // Declared before the window so that the temporary directory is already current when the
    // window is built, and is removed only after the window is gone.
    TempCwd dir;
    Window p;
    Listener dest;
};

TEST_F(HostList, OnlyListedClientsGetThroughAndEarlierOnesStay) {
    WriteFile("ok_hosts.txt", "127.0.0.2\r\n127.0.0.3\n");
    // Comes from an address that is not in the file, so its survival shows that the list is
    // applied to new connections and not to open ones.
    auto early = p.OpenPair(dest, {.from = "127.0.0.4"});
    ASSERT_TRUE(early.client);
    SetRestrict(true);
    // With hrAccept the listed addresses are the ones let in.
    EXPECT_EQ(p.form->BinaryServer1.Restriction, net::hrAccept);
    EXPECT_THAT(Admissions(), ElementsAre(false, true, true, false));
    // The pair admitted before the tick still relays both ways.
    EXPECT_TRUE(p.Pass(*early.client, *early.dest, "still here"));
    EXPECT_TRUE(p.Pass(*early.dest, *early.client, "so am I"));

    // The file is read only when the box is ticked.
    WriteFile("ok_hosts.txt", "127.0.0.4\r\n");
    EXPECT_THAT(Admissions(), ElementsAre(false, true, true, false));
    SetRestrict(false);
    EXPECT_THAT(Admissions(), ElementsAre(true, true, true, true));
    SetRestrict(true);
    EXPECT_THAT(Admissions(), ElementsAre(false, false, false, true));
    EXPECT_THAT(p.dialogs.Messages, IsEmpty());
}

TEST_F(HostList, EmptyFileAdmitsNobody) {
    WriteFile("ok_hosts.txt", "");
    SetRestrict(true);
    // An empty file still loads, so the box stays ticked, and an accept list with no entries lets
    // nobody in. A missing file has the opposite result.
    EXPECT_TRUE(p.form->RestrictChk.Checked());
    EXPECT_THAT(Admissions(), ElementsAre(false, false, false, false));
}

TEST_F(HostList, MissingFileIsReportedAndAdmitsEveryone) {
    SetRestrict(true);
    EXPECT_THAT(p.dialogs.Messages, ElementsAre("Error opening OK_HOSTS.TXT."));
    EXPECT_FALSE(p.form->RestrictChk.Checked());
    // hrDeny with an empty list turns nobody away, which is how a failed load leaves the server
    // open to all clients.
    EXPECT_EQ(p.form->BinaryServer1.Restriction, net::hrDeny);
    EXPECT_THAT(p.form->BinaryServer1.RestrictedHosts, IsEmpty());
    EXPECT_THAT(Admissions(), ElementsAre(true, true, true, true));
}

// A name that is there but cannot be read as a file is as good as missing:
// reported, and nobody is shut out.
TEST_F(HostList, FileThatCannotBeReadIsReportedAndAdmitsEveryone) {
    struct Row {
        const char* name;
        std::function<void()> make;
    };
    // Each entry puts something at the name that exists or resolves in its own way but yields no
    // file content. The last one shows that a link is judged by what it points to.
    const Row rows[] = {
        {"Directory", [] { std::filesystem::create_directory("ok_hosts.txt"); }},
        {"DanglingLink", [] { std::filesystem::create_symlink("missing.txt", "ok_hosts.txt"); }},
        {"Pipe", [] { ASSERT_EQ(mkfifo("ok_hosts.txt", 0600), 0); }},  // must not wait for a writer
        {"LinkToADirectory", [&] {
             std::filesystem::create_directory("hosts.d");
             std::filesystem::create_symlink("hosts.d", "ok_hosts.txt");
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SetRestrict(false);
        // The create calls would fail on a name already taken. Removing a link leaves its target
        // in place, so hosts.d is removed separately.
        std::filesystem::remove_all("ok_hosts.txt");
        std::filesystem::remove_all("hosts.d");
        r.make();
        // Drops the previous row's message, so the check below proves that this row reported
        // exactly one.
        p.dialogs.Messages.clear();
        SetRestrict(true);
        EXPECT_THAT(p.dialogs.Messages, ElementsAre("Error opening OK_HOSTS.TXT."));
        EXPECT_FALSE(p.form->RestrictChk.Checked());
        EXPECT_EQ(p.form->BinaryServer1.Restriction, net::hrDeny);
        EXPECT_THAT(Admissions(), ElementsAre(true, true, true, true));
    }
}

// A failed tick after a good one forgets the earlier list.
TEST_F(HostList, FileRemovedBeforeTheNextTickAdmitsEveryone) {
    WriteFile("ok_hosts.txt", "127.0.0.2\r\n");
    SetRestrict(true);
    SetRestrict(false);
    std::remove("ok_hosts.txt");
    SetRestrict(true);
    EXPECT_FALSE(p.form->RestrictChk.Checked());
    EXPECT_THAT(Admissions(), ElementsAre(true, true, true, true));
}

// ------------------------------------------------------ upstream server

class Upstream : public ::testing::Test {
protected:
    void Tick() {
        // The prompts are answered from InputAnswers while this runs, so the answers have to be
        // set beforehand.
        p.Run([&] { p.form->SOCKSChk.SetChecked(true); });
    }
    // Returns the prompts in the order asked, checking title and default on the way. The record
    // keeps growing, so a test that ticks twice clears Inputs in between.
    std::vector<std::string> Prompts() const {
        std::vector<std::string> v;
        for (const auto& c : p.dialogs.Inputs) {
            EXPECT_EQ(c.Title, "Pladix SOCKS Configuration");
            EXPECT_EQ(c.Default, "");
            v.push_back(c.Prompt);
        }
        return v;
    }
    Window p;
};

constexpr const char* kHost = "Enter SOCKS host ip:";
constexpr const char* kPort = "Enter SOCKS host port:";

TEST_F(Upstream, CancelledHostAsksNothingMore) {
    p.Create();
    // nullopt stands for a cancelled box. Were the port asked for as well, its prompt would appear
    // in the list below.
    p.dialogs.InputAnswers = {std::nullopt};
    Tick();
    EXPECT_FALSE(p.form->SOCKSChk.Checked());
    EXPECT_THAT(Prompts(), ElementsAre(kHost));
    EXPECT_EQ(p.form->UpstreamHost, "");
    EXPECT_EQ(p.form->UpstreamPort, "");
}

TEST_F(Upstream, CancelledPortDropsTheHostAndTheNextTickAsksBoth) {
    p.Create();
    p.dialogs.InputAnswers = {"127.0.0.5", std::nullopt};
    Tick();
    EXPECT_FALSE(p.form->SOCKSChk.Checked());
    // The host had been answered by then; keeping it would leave half a setting behind an unticked
    // box.
    EXPECT_EQ(p.form->UpstreamHost, "");
    EXPECT_EQ(p.form->UpstreamPort, "");
    p.dialogs.Inputs.clear();
    // The leading blank and the port that is not a number are both stored unchanged, so this step
    // neither trims nor validates.
    p.dialogs.InputAnswers = {" 127.0.0.6", "socks"};  // taken as typed
    Tick();
    EXPECT_THAT(Prompts(), ElementsAre(kHost, kPort));
    EXPECT_TRUE(p.form->SOCKSChk.Checked());
    EXPECT_EQ(p.form->UpstreamHost, " 127.0.0.6");
    EXPECT_EQ(p.form->UpstreamPort, "socks");
    // Unticking forgets both; the next tick asks again.
    p.Run([&] { p.form->SOCKSChk.SetChecked(false); });
    EXPECT_EQ(p.form->UpstreamHost, "");
    EXPECT_EQ(p.form->UpstreamPort, "");
    p.dialogs.Inputs.clear();
    p.dialogs.InputAnswers = {"127.0.0.7", "1081"};
    Tick();
    EXPECT_THAT(Prompts(), ElementsAre(kHost, kPort));
    EXPECT_EQ(p.form->UpstreamHost, "127.0.0.7");
    EXPECT_EQ(p.form->UpstreamPort, "1081");
}

TEST_F(Upstream, CommandLineHostAndPortAskNothing) {
    // The host is joined to the switch and the port is the next word; with both given the box is
    // ticked without a prompt.
    p.Create({"-RH127.0.0.5", "1080"});
    EXPECT_TRUE(p.form->SOCKSChk.Checked());
    EXPECT_THAT(p.dialogs.Inputs, IsEmpty());
    EXPECT_EQ(p.form->UpstreamHost, "127.0.0.5");
    EXPECT_EQ(p.form->UpstreamPort, "1080");
}

TEST_F(Upstream, CommandLineWithoutHostAsksBothAndThePortAnswerWins) {
    // Set before Create, because the command line is acted on, prompts included, while the window
    // is being created.
    p.dialogs.InputAnswers = {"127.0.0.5", "1082"};
    p.Create({"-RH", "1080"});
    EXPECT_THAT(Prompts(), ElementsAre(kHost, kPort));
    // The 1080 given on the command line does not spare the port prompt, and the answer 1082
    // replaces it.
    EXPECT_EQ(p.form->UpstreamPort, "1082");
}

}  // namespace
