// The buffer operations, one case per row. Each row gets a connected socket
// whose read buffer was filled by real traffic from its peer.

#include "support/TestConn.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

using buffsock::TBufferedSocket;
using namespace std::string_literals;

// Runs a table of buffer operations against a socket with a live peer. For each row the test sets
// the buffer sizes, lets the incoming bytes arrive, queues the prefill and clears the event log.
// The row's op then gets the socket and the peer's descriptor through this struct and returns its
// outcome as text. No loop pass happens during or after op, so the logged events come from the
// operation itself. The result, events and both buffers are then compared with the row.
struct Ctx {
    TBufferedSocket& s;
    int peer;
};

// The rows use designated initialisers, which must follow the order of these fields. A row names
// only what differs from the defaults: nothing received or queued, no event fired and both buffers
// left as they were.
struct OpCase {
    const char* name = "";
    uint32_t readSize = 2048;
    uint32_t writeSize = 2048;
    std::string incoming = "";  // received into the read buffer first
    uint32_t prefill = 0;  // bytes queued in the write buffer first
    std::function<std::string(Ctx&)> op = nullptr;
    std::string result = "";  // what op returns, or "raises: <message>"
    // The events op fired, in order and separated by spaces, such as "wfull info6 wempty wchange".
    // Those from filling the buffers are cleared beforehand.
    std::string events = "";
    // Optional because an empty string is a real expectation, a drained buffer, and must differ
    // from leaving the field out.
    std::optional<std::string> readAfter = std::nullopt;  // unset: as received
    std::optional<uint32_t> writeCountAfter = std::nullopt;  // unset: prefill
    std::string sizesAfter = "";  // "read/write/record", when it matters
};

std::string Sizes(const TBufferedSocket& s) {
    return std::to_string(s.ReadBufferSize()) + "/" + std::to_string(s.WriteBufferSize()) + "/" +
           std::to_string(s.RecordSize());
}

// Gives the count and the bytes, so ten bytes read with n = 50 come out as "10:0123456789".
std::string ReadN(Ctx& c, uint32_t n) {
    std::string buf(n, '\0');
    int32_t got = c.s.Read(buf.data(), n);
    return std::to_string(got) + ":" + buf.substr(0, static_cast<size_t>(got));
}

std::string Bool(bool b) { return b ? "true" : "false"; }

// Lets one row check several raising calls, since an exception that leaves op would end it at the
// first. Other exception types pass through to the test body.
std::string Raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const buffsock::EBufferedSocketException& e) {
        return e.what();
    }
    return "nothing raised";
}

const std::string kTen = "0123456789";
// Seven bytes with a lone \r at 2 and the delimiter at 3 and 4, so a search must start its match
// again at the second \r.
const std::string kLines = "ab\r\r\ncd";
const std::string k600 = vtest::Pattern(600);

// The last n queued bytes. n must not exceed the write count, or the pointer would fall before the
// data.
std::string Tail(const TBufferedSocket& s, uint32_t n) {
    return std::string(reinterpret_cast<const char*>(s.WriteData()) + s.WriteCount() - n, n);
}

// The rows copy the constants above while this table is being built, so those must stay defined
// before it.
const std::vector<OpCase> kCases = {
    // Reading bytes
    {.name = "ReadPastTheCountTakesWhatIsThere", .incoming = kTen, .op = [](Ctx& c) { return ReadN(c, 50); },
     .result = "10:" + kTen, .events = "rempty", .readAfter = ""},
    {.name = "ReadOnAnEmptyBufferFiresNothing", .op = [](Ctx& c) { return ReadN(c, 5); }, .result = "0:"},
    {.name = "PartialReadPullsTheRestUp", .incoming = kTen, .op = [](Ctx& c) { return ReadN(c, 4); },
     .result = "4:0123", .readAfter = "456789"},
    // Writing bytes
    {.name = "WriteOverTheCapacityRaisesEvenWhenEmpty",
     .op = [](Ctx& c) { return std::to_string(c.s.Write(vtest::Pattern(3000).data(), 3000)); },
     .result = "raises: Write buffer full, user did not flush"},
    {.name = "WriteTakesOnlyTheFreeSpace", .prefill = 2008,
     .op =
         [](Ctx& c) {
             // 2048 - 2008 leaves 40 bytes free, so 40 of the 100 are taken. That fills the
             // buffer, which fires the full event.
             std::string src = vtest::Pattern(100, 7);
             int32_t n = c.s.Write(src.data(), 100);
             return std::to_string(n) + ":" + Bool(Tail(c.s, 40) == src.substr(0, 40));
         },
     .result = "40:true", .events = "wfull", .writeCountAfter = 2048},
    {.name = "WriteIntoAFullBufferTakesNothing", .prefill = 2048,
     .op = [](Ctx& c) { return std::to_string(c.s.Write("x", 1)); }, .result = "0"},
    {.name = "WriteThenSendBufferEmptiesBeforeTheChange", .writeSize = 1024,
     .op =
         [](Ctx& c) {
             // Exactly the capacity, so the write itself fires the full event. SendBuffer then
             // empties the buffer without a loop pass, and the peer can read all 1024 bytes at
             // once.
             std::string src = vtest::Pattern(1024);
             std::string r = std::to_string(c.s.Write(src.data(), 1024));
             c.s.SendBuffer();
             return r + ":" + Bool(vtest::RecvExactly(c.peer, 1024) == src);
         },
     .result = "1024:true", .events = "wfull info6 wempty wchange", .writeCountAfter = 0},
    // Blocks and records
    {.name = "WriteBlockOverTheFreeSpaceRaises", .prefill = 2008,
     .op = [](Ctx& c) { return Bool(c.s.WriteBlock(vtest::Pattern(100).data(), 100)); },
     .result = "raises: Block size is larger than buffer size."},
    {.name = "WriteBlockOfZeroSucceeds", .op = [](Ctx& c) { return Bool(c.s.WriteBlock("", 0)); }, .result = "true"},
    {.name = "WriteBlockFillingTheBufferFiresFull", .prefill = 2008,
     .op = [](Ctx& c) { return Bool(c.s.WriteBlock(vtest::Pattern(40).data(), 40)); }, .result = "true",
     .events = "wfull", .writeCountAfter = 2048},
    {.name = "ReadBlockOfZeroRaises", .incoming = "abc",
     .op =
         [](Ctx& c) {
             // Zero is refused although three bytes are waiting, and they stay in the buffer.
             // Writing a block of zero succeeds instead.
             char b[4];
             return Bool(c.s.ReadBlock(b, 0));
         },
     .result = "raises: Cannot read block/record - size is zero."},
    {.name = "ReadBlockLongerThanTheCountKeepsTheBytes", .incoming = kTen,
     .op =
         [](Ctx& c) {
             // 16 is more than the 10 bytes present but within the capacity, so the block could
             // still arrive: the answer is false and nothing is taken.
             char b[16];
             return Bool(c.s.ReadBlock(b, 16));
         },
     .result = "false"},
    {.name = "ReadBlockOverTheCapacityRaises", .incoming = kTen,
     .op =
         [](Ctx& c) {
             // 2049 is one over the capacity, so no amount of waiting could fill the block and the
             // call raises. The local buffer is larger than the request, so it has room even if
             // the call were to read.
             std::string b(4096, '\0');
             return Bool(c.s.ReadBlock(b.data(), 2049));
         },
     .result = "raises: Block size is larger than buffer size."},
    {.name = "ReadBlockOfTheWholeCountEmpties", .incoming = kTen,
     .op =
         [](Ctx& c) {
             // Taking exactly the whole count brings it to zero, which fires the empty event. A
             // read that leaves bytes behind fires none.
             std::string b(10, '\0');
             bool ok = c.s.ReadBlock(b.data(), 10);
             return Bool(ok) + ":" + b;
         },
     .result = "true:" + kTen, .events = "rempty", .readAfter = ""},
    {.name = "ReadRecordTakesRecordSizeBytes", .incoming = "0123456789abcdefXYZW",
     .op =
         [](Ctx& c) {
             // 16 is the record size a socket starts with; of the 20 bytes received, 4 remain.
             std::string b(16, '\0');
             bool ok = c.s.ReadRecord(b.data());
             return Bool(ok) + ":" + b;
         },
     .result = "true:0123456789abcdef", .readAfter = "XYZW"},
    {.name = "ReadRecordOfSizeZeroRaises", .incoming = kTen,
     .op =
         [](Ctx& c) {
             // Setting the size to zero is accepted; the error comes only when a record is read.
             char b[1];
             c.s.SetRecordSize(0);
             return Bool(c.s.ReadRecord(b));
         },
     .result = "raises: Cannot read block/record - size is zero."},
    {.name = "WriteRecordAppendsRecordSizeBytes",
     .op =
         [](Ctx& c) {
             std::string src = vtest::Pattern(16);
             bool ok = c.s.WriteRecord(src.data());
             return Bool(ok) + ":" + Bool(Tail(c.s, 16) == src);
         },
     .result = "true:true", .writeCountAfter = 16},
    // Sizes
    {.name = "ShrinkingBelowTheCountRaises", .readSize = 1024, .incoming = k600,
     .op =
         [](Ctx& c) {
             // 600 bytes are held, so 512 would lose some. The old size stays in force after the
             // exception.
             c.s.SetReadBufferSize(512);
             return std::string();
         },
     .result = "raises: Cannot change buffer size - data will be lost.", .sizesAfter = "1024/2048/16"},
    {.name = "GrowingKeepsTheBytesInOrder", .readSize = 1024, .incoming = k600,
     .op =
         [](Ctx& c) {
             // The row leaves readAfter unset, so all 600 bytes are compared in order after the
             // change.
             c.s.SetReadBufferSize(4096);
             return std::string();
         },
     .sizesAfter = "4096/2048/16"},
    {.name = "ShrinkingToTheCountIsAllowed", .readSize = 1024, .incoming = k600,
     .op =
         [](Ctx& c) {
             // The limit itself: a size equal to the count loses nothing and is allowed.
             c.s.SetReadBufferSize(600);
             return std::string();
         },
     .sizesAfter = "600/2048/16"},
    {.name = "ShrinkingTheWriteBufferBelowItsCountRaises", .prefill = 100,
     .op =
         [](Ctx& c) {
             // One below the 100 queued bytes, which must still be there afterwards.
             c.s.SetWriteBufferSize(99);
             return std::string();
         },
     .result = "raises: Cannot change buffer size - data will be lost.", .sizesAfter = "2048/2048/16"},
    {.name = "AnEmptyWriteBufferShrinksToZero",
     .op =
         [](Ctx& c) {
             // With no capacity even one byte is over it, so the write raises. A full buffer of
             // non-zero size returns 0 instead.
             c.s.SetWriteBufferSize(0);
             return std::to_string(c.s.Write("x", 1));
         },
     .result = "raises: Write buffer full, user did not flush", .sizesAfter = "2048/0/16"},
    {.name = "RecordSizeOverTheWriteBufferRaises", .writeSize = 1024,
     .op =
         [](Ctx& c) {
             // 2048 fits the read buffer but not the write buffer of 1024. A record has to fit
             // both, and the next row tests the other one.
             c.s.SetRecordSize(2048);
             return std::string();
         },
     .result = "raises: Cannot change buffer size - data will be lost.", .sizesAfter = "2048/1024/16"},
    {.name = "RecordSizeOverTheReadBufferRaises", .readSize = 1024,
     .op =
         [](Ctx& c) {
             c.s.SetRecordSize(1025);
             return std::string();
         },
     .result = "raises: Cannot change buffer size - data will be lost.", .sizesAfter = "1024/2048/16"},
    {.name = "RecordSizeZeroIsAccepted",
     .op =
         [](Ctx& c) {
             c.s.SetRecordSize(0);
             return std::string();
         },
     .sizesAfter = "2048/2048/0"},
    {.name = "PullUpPastTheCapacityRaises", .readSize = 1024, .incoming = kTen, .prefill = 10,
     .op =
         [](Ctx& c) {
             // Each amount is one over its own buffer, 2048 for writing and 1024 for reading. The
             // ten bytes in each must survive.
             std::string w = Raised([&] { c.s.PullUpWriteBuffer(2049); });
             return w + " | " + Raised([&] { c.s.PullUpReadBuffer(1025); });
         },
     .result = "Cannot pull up buffer - amount to pull up larger than total buffer. | "
               "Cannot pull up buffer - amount to pull up larger than total buffer."},
    // The raw primitives are closed to users
    {.name = "SendRaises", .op = [](Ctx& c) { return std::to_string(c.s.Send("abc", 3)); },
     .result = "raises: Recv or Send cannot be called on a buffered socket."},
    {.name = "SendOfNothingRaises", .op = [](Ctx& c) { return std::to_string(c.s.Send(nullptr, 0)); },
     .result = "raises: Recv or Send cannot be called on a buffered socket."},
    {.name = "RecvRaises", .incoming = kTen,
     .op =
         [](Ctx& c) {
             // Raises even with bytes waiting, and takes none of them.
             char b[4];
             return std::to_string(c.s.Recv(b, 4));
         },
     .result = "raises: Recv or Send cannot be called on a buffered socket."},
    // Lines
    {.name = "FindDelimiterCountsThroughTheDelimiter", .incoming = kLines,
     .op =
         [](Ctx& c) {
             std::string r;
             // The result counts from the start of the buffer, not from start: searching from 0 or
             // from 3 both gives 5. From 4 only the \n is left of the delimiter, and 7 is past the
             // last byte, so both give the largest 32-bit value for not found.
             for (auto [start, delim] : {std::pair<uint32_t, const char*>{0, "\r\n"}, {3, "\r\n"}, {4, "\r\n"}, {7, "d"}})
                 r += std::to_string(c.s.FindDelimiter(start, delim)) + " ";
             return r;
         },
     .result = "5 5 2147483647 2147483647 "},
    {.name = "ReadLineDropsTheDelimiter", .incoming = kLines,
     .op =
         [](Ctx& c) {
             // Five bytes leave the buffer but only the two-byte delimiter is dropped, so the lone
             // \r stays in the line.
             std::string s;
             bool ok = c.s.ReadLine(s, "\r\n", false);
             return Bool(ok) + ":" + s;
         },
     .result = "true:ab\r", .readAfter = "cd"},
    {.name = "ReadLineKeepsTheDelimiter", .incoming = kLines,
     .op =
         [](Ctx& c) {
             std::string s;
             bool ok = c.s.ReadLine(s, "\r\n", true);
             return Bool(ok) + ":" + s;
         },
     .result = "true:ab\r\r\n", .readAfter = "cd"},
    {.name = "ReadLineOfAnIncompleteLineLeavesEverything", .incoming = "ab\r",
     .op =
         [](Ctx& c) {
             // Half a delimiter is not a line. The old text shows that a failed call leaves the
             // caller's string alone.
             std::string s = "old";
             bool ok = c.s.ReadLine(s, "\r\n", false);
             return Bool(ok) + ":" + s;
         },
     .result = "false:old"},
    {.name = "ReadLineIgnoresBytesBehindTheCount", .incoming = "line\r\nab\r",
     .op =
         [](Ctx& c) {
             // The first line takes six bytes and leaves "ab\r". Its old \r\n may still lie in
             // memory behind the count, and a search that ran past the count could take it for the
             // end of a second line.
             std::string a, b;
             bool first = c.s.ReadLine(a, "\r\n", false);
             bool second = c.s.ReadLine(b, "\r\n", false);
             return Bool(first) + ":" + a + " " + Bool(second);
         },
     .result = "true:line false", .readAfter = "ab\r"},
    {.name = "ReadLineTakingTheLastByteFiresEmpty", .incoming = "x\n",
     .op =
         [](Ctx& c) {
             std::string s;
             bool ok = c.s.ReadLine(s, "\n", false);
             return Bool(ok) + ":" + s;
         },
     .result = "true:x", .events = "rempty", .readAfter = ""},
    {.name = "ReadLineZIntoTooSmallABufferTakesNothing", .incoming = kLines,
     .op =
         [](Ctx& c) {
             // The fill characters show that a failed call writes nothing, not even a terminating
             // zero.
             char b[4] = {'#', '#', '#', '#'};
             bool ok = c.s.ReadLineZ(b, 4, "\r\n", false);
             return Bool(ok) + ":" + std::string(b, 4);
         },
     .result = "false:####"},
    {.name = "ReadLineZTerminatesWithoutTheDelimiter", .incoming = kLines,
     .op =
         [](Ctx& c) {
             // Only the first four bytes are compared: the three of the line and the zero. The
             // expected text needs its s suffix to keep that zero.
             char b[6] = {'#', '#', '#', '#', '#', '#'};
             bool ok = c.s.ReadLineZ(b, 6, "\r\n", false);
             return Bool(ok) + ":" + std::string(b, 4);
         },
     .result = "true:ab\r\0"s, .readAfter = "cd"},
    {.name = "ReadLineZKeepsTheDelimiterWhenItFits", .incoming = kLines,
     .op =
         [](Ctx& c) {
             // Five bytes with the delimiter plus the zero make exactly 6.
             char b[6] = {'#', '#', '#', '#', '#', '#'};
             bool ok = c.s.ReadLineZ(b, 6, "\r\n", true);
             return Bool(ok) + ":" + std::string(b, 6);
         },
     .result = "true:ab\r\r\n\0"s, .readAfter = "cd"},
    {.name = "ReadLineZNeedsRoomForTheWholeLineAndTheZero", .incoming = kLines,
     .op =
         [](Ctx& c) {
             // The result would need only 4 bytes, but the room is measured against the whole line
             // with its delimiter: 5 + 1 = 6, so 5 is refused.
             char b[5] = {'#', '#', '#', '#', '#'};
             bool ok = c.s.ReadLineZ(b, 5, "\r\n", false);
             return Bool(ok) + ":" + std::string(b, 5);
         },
     .result = "false:#####"},
    {.name = "ReadLineZWithNoRoomFails", .incoming = kLines,
     .op =
         [](Ctx& c) {
             char b[8] = {'#'};
             std::string r;
             // Zero and negative sizes must fail before any unsigned comparison, where a negative
             // one would look huge. The last value is the smallest 32-bit integer, written as a
             // sum because its positive half does not fit an int.
             for (int32_t size : {0, -1, -2147483647 - 1}) r += Bool(c.s.ReadLineZ(b, size, "\r\n", false)) + " ";
             return r;
         },
     .result = "false false false "},
    {.name = "WriteLineThatDoesNotFitWritesNothing", .writeSize = 1024, .prefill = 1013,
     .op = [](Ctx& c) { return Bool(c.s.WriteLine("0123456789", "\r\n")); }, .result = "false"},
    {.name = "WriteLineThatFitsExactlyAppendsAll", .writeSize = 1024, .prefill = 1012,
     .op =
         [](Ctx& c) {
             // 10 + 2 = 12 bytes, and 1012 + 12 = 1024 fills the buffer. With one more byte
             // queued, as in the row before, only 11 are free and nothing is written.
             bool ok = c.s.WriteLine("0123456789", "\r\n");
             return Bool(ok) + ":" + Tail(c.s, 12);
         },
     .result = "true:0123456789\r\n", .events = "wfull", .writeCountAfter = 1024},
    {.name = "WriteLineZThatDoesNotFitWritesNothing", .writeSize = 1024, .prefill = 1013,
     .op = [](Ctx& c) { return Bool(c.s.WriteLineZ("0123456789", "\r\n")); }, .result = "false"},
    {.name = "WriteLineZThatFitsExactlyAppendsAll", .writeSize = 1024, .prefill = 1012,
     .op =
         [](Ctx& c) {
             // The zero that ends the source string is not sent: the count rises by 12 and the
             // tail ends with the delimiter.
             bool ok = c.s.WriteLineZ("0123456789", "\r\n");
             return Bool(ok) + ":" + Tail(c.s, 12);
         },
     .result = "true:0123456789\r\n", .events = "wfull", .writeCountAfter = 1024},
};

// GoogleTest finds this by argument type and prints the row's name on a failure instead of a dump
// of its bytes. It must stay in the namespace of OpCase.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class BufferOps : public ::testing::TestWithParam<OpCase> {
protected:
    // Declared before the recorder, which takes it by name, and so destroyed after it.
    net::EventLoop loop;
    vtest::ExceptionRecorder errors{loop};
};

TEST_P(BufferOps, Case) {
    const OpCase& tc = GetParam();
    vtest::Link link(loop);
    TBufferedSocket& s = link.conn.Sock();
    s.SetReadBufferSize(tc.readSize);
    s.SetWriteBufferSize(tc.writeSize);
    if (!tc.incoming.empty()) vtest::SendAll(link.Peer(), tc.incoming);
    // With no incoming bytes the read count matches at once, so the wait then rests on the write
    // notification. It has to arrive now, or it could show up among the events of the operation.
    ASSERT_TRUE(vtest::RunUntil(loop, [&] {
        return s.ReadCount() == tc.incoming.size() && link.conn.Notes(net::FD_WRITE) == 1;
    }));
    // No pass runs from here on, so nothing queued below is sent.
    std::string pre = vtest::Pattern(tc.prefill, 11);
    // The prefill must fit the write buffer, since the call returns only what it took. A prefill
    // of the full 2048 fires the full event here, which the next line clears.
    ASSERT_EQ(s.Write(pre.data(), tc.prefill), static_cast<int32_t>(tc.prefill));
    link.conn.ClearLog();

    Ctx ctx{s, link.Peer()};
    std::string result;
    // An exception becomes ordinary result text, so the checks below still run and show what a
    // failed call left in the buffers.
    try {
        result = tc.op(ctx);
    } catch (const std::exception& e) {
        result = std::string("raises: ") + e.what();
    }

    EXPECT_EQ(result, tc.result);
    EXPECT_EQ(link.conn.LogText(), tc.events);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.ReadData()), s.ReadCount()), tc.readAfter.value_or(tc.incoming));
    EXPECT_EQ(s.WriteCount(), tc.writeCountAfter.value_or(tc.prefill));
    // The front of the write buffer is compared only if the operation removed nothing from it; a
    // count below the prefill would make this read past the queued bytes.
    if (tc.writeCountAfter.value_or(tc.prefill) >= tc.prefill && tc.prefill > 0) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.WriteData()), tc.prefill), pre);
    }
    if (!tc.sizesAfter.empty()) {
        EXPECT_EQ(Sizes(s), tc.sizesAfter);
    }
    // Exceptions handed to the loop do not reach the catch above, so they are checked here.
    EXPECT_TRUE(errors.messages.empty());
}

// The row names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, BufferOps, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

TEST(BufferedSocket, StartsWith1024ByteBuffersAndRecordSize16) {
    // No loop or connection is needed to see the starting state. With both counts at zero, the
    // free space equals the whole size of 1024.
    buffsock::TBufferedSocket s(nullptr);
    EXPECT_EQ(Sizes(s), "1024/1024/16");
    EXPECT_EQ(s.ReadCount(), 0u);
    EXPECT_EQ(s.WriteCount(), 0u);
    EXPECT_EQ(s.ReadSpace(), 1024u);
    EXPECT_EQ(s.WriteSpace(), 1024u);
    EXPECT_FALSE(s.Connected());
    EXPECT_EQ(s.Tag, 0);
}

}  // namespace
