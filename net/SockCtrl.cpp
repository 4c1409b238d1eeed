/*
 * Keeps a component's address, port and socket, runs its countdown, and looks up host names
 * without blocking the loop's thread. Address and port are parsed when set and turned into a
 * sockaddr_in by Resolve, which may have to look a name up first. A lookup is entered in a
 * per-thread map under an id and its answer returns as a loop message: a waiting caller runs the
 * loop until then, while an aside lookup returns at once and ends in LookupDone. Map, ids and
 * countdown lists are unlocked thread-local state, so a component must be used on its loop's
 * thread.
 */
#include "net/SockCtrl.h"

#include "net/Convert.h"
#include "net/Resolver.h"
#include "net/SockError.h"
#include "net/Socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <vector>

namespace net {

// One shared 1000 ms timer per loop serves every counting component of
// that loop, and runs only while at least one counts. A loop runs on one
// thread, so each thread keeps the map of its own loops.
struct CountdownTimer {
    // An id of 0 means no timer is running; Add and Remove keep that true exactly while the list
    // is empty.
    struct Shared {
        std::vector<TSockCtrl*> counting;
        TimerId id = 0;
    };
    static Shared& Of(EventLoop& loop) {
        thread_local std::map<EventLoop*, Shared> all;
        return all[&loop];
    }
    // Joining a timer that already runs does not restart it, so the first tick may come early: a
    // countdown of 5 ends between about 4 and 5 seconds after its start.
    static void Add(TSockCtrl* c) {
        Shared& sh = Of(c->Loop());
        if (std::find(sh.counting.begin(), sh.counting.end(), c) == sh.counting.end()) sh.counting.push_back(c);
        if (sh.id == 0) sh.id = c->Loop().AddTimer(std::chrono::milliseconds(1000), true, [&loop = c->Loop()] { Tick(loop); });
    }
    static void Remove(TSockCtrl* c) {
        Shared& sh = Of(c->Loop());
        sh.counting.erase(std::remove(sh.counting.begin(), sh.counting.end(), c), sh.counting.end());
        if (sh.counting.empty() && sh.id != 0) {
            c->Loop().CancelTimer(sh.id);
            sh.id = 0;
        }
    }
    // Walks a copy, because the handlers called here may start, stop or destroy components. A
    // pointer from the copy is used only after it is found in the live list again.
    static void Tick(EventLoop& loop) {
        std::vector<TSockCtrl*> snapshot = Of(loop).counting;
        for (TSockCtrl* c : snapshot) {
            auto& v = Of(loop).counting;
            if (std::find(v.begin(), v.end(), c) == v.end()) continue;
            if (c->countdown_ > 0) --c->countdown_;
            if (c->countdown_ != 0) continue;
            // The component leaves the list before its handlers run, so a countdown that a handler
            // starts anew stays in force. The expired mark is set first as well, since it ends a
            // WaitLookup in progress.
            c->counting_ = false;
            Remove(c);
            c->expired_ = true;
            TSocketBase* s = c->Socket();
            s->DoInfo(kInfoTimedOut);
            s->DoTimeOut();
            c->CountdownExpired();
        }
    }
};

namespace {

// The entry of a waited lookup stays after its answer, marked answered, until WaitLookup takes it
// out; an aside entry is removed as its answer is delivered.
struct PendingLookup {
    std::shared_ptr<LookupJob> job;
    bool answered = false;
    bool aside = false;
};

// The lookups of the loop running on this thread: each worker keeps its own.
std::map<uint64_t, PendingLookup>& Lookups() {
    thread_local std::map<uint64_t, PendingLookup> m;
    return m;
}

// Counts from 1 and is shared by the components of a thread, as the map is, so their ids do not
// collide.
thread_local uint64_t g_lookupId = 1;

}  // namespace

TSockCtrl::TSockCtrl(EventLoop& loop)
    : socketClass_(SocketClassOf<TStreamSocket>()), loop_(loop), target_(loop.RegisterTarget(this)) {}

// Pending aside lookups go first, so a late answer finds no entry. The message target is
// unregistered last, so it still exists while the socket is being destroyed.
TSockCtrl::~TSockCtrl() {
    for (uint64_t id : aside_) Lookups().erase(id);
    if (counting_) CountdownTimer::Remove(this);
    socket_.reset();
    loop_.UnregisterTarget(target_);
}

// Text beyond 255 characters is cut off. An empty address counts as set but is not a name, which
// Resolve refuses, whereas an address that was never set means any interface.
void TSockCtrl::SetAddress(const std::string& text) {
    address_ = text.substr(0, 255);
    addressSet_ = true;
    resolvedName_.clear();
    if (auto a = DottedToAddr(address_)) {
        addr_ = *a;
        addressIsName_ = false;
    } else {
        addressIsName_ = !address_.empty();
    }
}

// Only the low 16 bits of a number are kept, so 65616 becomes port 80. The text -1 is not taken as
// a number and goes the way of a service name.
void TSockCtrl::SetPort(const std::string& text) {
    port_ = text.substr(0, 255);
    auto v = TextToInt(port_);
    portIsNumber_ = v && *v != -1;
    if (portIsNumber_) {
        portNo_ = static_cast<uint16_t>(static_cast<uint32_t>(*v) & 0xffff);
        service_.clear();
        // The name for a numeric port is looked up only when ServiceName is asked for it, with the
        // protocol in force now, even if that changes later.
        serviceDue_ = true;
        serviceProtocol_ = protocol_;
    } else {
        serviceDue_ = false;
        service_ = port_;
        portNo_ = static_cast<uint16_t>(ServicePort(port_, protocol_));
    }
}

const std::string& TSockCtrl::ServiceName() const {
    if (serviceDue_) {
        serviceDue_ = false;
        service_ = net::ServiceName(portNo_, serviceProtocol_);
    }
    return service_;
}

// Without a time limit or a handler nothing starts. Calling it during a countdown sets the count
// back to the full time, and Add keeps the single entry.
void TSockCtrl::StartTimeOut() {
    if (timeOut_ == 0 || !OnTimeOut) return;
    countdown_ = timeOut_;
    expired_ = false;
    counting_ = true;
    CountdownTimer::Add(this);
}

void TSockCtrl::StopTimeOut() {
    if (!counting_) return;
    counting_ = false;
    CountdownTimer::Remove(this);
}

// The serial is posted instead of the pointer, because the socket may be gone when the message is
// handled.
void TSockCtrl::PostClosed(TSocketBase* s) {
    loop_.PostMessage(target_, kClosedMsg, 0, static_cast<intptr_t>(s->Serial()));
}

// Creates the socket on first use; code that must not bring one into being tests socket_ directly,
// as WaitLookup does.
TSocketBase* TSockCtrl::Socket() {
    if (!socket_) socket_ = CreateSocket();
    return socket_.get();
}

std::unique_ptr<TSocketBase> TSockCtrl::CreateSocket() {
    if (!socketClass_) throw ESockError("No Socket Class Defined", 0);
    return socketClass_(this);
}

sockaddr_in TSockCtrl::Resolve() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (addressIsName_) {
        in_addr a{};
        int err = LookupHost(address_, a);
        if (err != 0) RaiseSockError("Error %d (%s) finding address for host", err);
        return ResolvedTo(a);
    } else if (!addressSet_) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (address_.empty()) {
        throw ESockError("No address specified", 0);
    } else {
        sa.sin_addr = addr_;
    }
    return ResolvedTo(sa.sin_addr);
}

// Only a looked-up name stores its result here, the address and its dotted text; the other cases
// leave both as they were.
sockaddr_in TSockCtrl::ResolvedTo(in_addr a) {
    if (addressIsName_) {
        addr_ = a;
        resolvedName_ = AddrText(a);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(ResolvePort());
    return sa;
}

// A service name is looked up again at each call, so a protocol changed after SetPort takes
// effect.
uint16_t TSockCtrl::ResolvePort() {
    // A number stays that number: its service's name may lead elsewhere
    // (/etc/services has dicom at 104 and at 11112).
    if (!portIsNumber_ && !service_.empty()) return static_cast<uint16_t>(ServicePort(service_, protocol_));
    return portNo_;
}

// Runs the loop from inside the call, so timers and messages go on and handlers may run before it
// returns; socket notifications are held back meanwhile. Returns the lookup's error, 0 for
// success.
int TSockCtrl::WaitLookup(uint64_t id) {
    // Tells a socket that lost its handle during the wait from one that never had any; only the
    // former cancels the lookup.
    bool hadHandle = socket_ && socket_->Handle() >= 0;
    loop_.HoldSocketNotifications();
    auto& pending = Lookups()[id];
    (void)pending;
    loop_.WaitUntil(
        [&] {
            auto it = Lookups().find(id);
            if (it == Lookups().end() || it->second.answered) return true;
            if (expired_) return true;
            // The component's socket closing (or closed) meanwhile cancels it.
            if (socket_ && (socket_->State() == TSocketState::Closing || (hadHandle && socket_->Handle() < 0)))
                return true;
            return false;
        },
        std::chrono::steady_clock::time_point::max());
    loop_.ReleaseSocketNotifications();
    StopTimeOut();
    auto it = Lookups().find(id);
    int err;
    // The answer is checked first, so one that has arrived is used even if the countdown ran out
    // too.
    if (it != Lookups().end() && it->second.answered) err = it->second.job->error;
    else err = kErrTimedOut;  // expired, cancelled or terminating: nothing of it is used
    if (it != Lookups().end()) Lookups().erase(it);
    return err;
}

int TSockCtrl::LookupHost(const std::string& name, in_addr& out) {
    StartTimeOut();
    auto job = std::make_shared<LookupJob>();
    job->name = name;
    uint64_t id = g_lookupId++;
    Lookups()[id] = PendingLookup{job, false};
    if (!StartLookup(loop_, target_, kLookupMsg, id, job)) {
        Lookups().erase(id);
        StopTimeOut();
        RaiseSockError("Error %d (%s) calling WSAAsyncGetHostByName", kErrNoBuffers);
    }
    int err = WaitLookup(id);
    // The local job pointer keeps the result alive although WaitLookup has erased the map entry.
    // On an error the caller's variable is left untouched.
    if (err == 0) out = job->addr;
    return err;
}

int TSockCtrl::LookupAddr(in_addr addr, std::string& name) {
    if (addr.s_addr == 0) throw ESockError("Can't do reverse lookup on address 0.0.0.0", 0);
    StartTimeOut();
    auto job = std::make_shared<LookupJob>();
    job->reverse = true;
    job->addr = addr;
    uint64_t id = g_lookupId++;
    Lookups()[id] = PendingLookup{job, false};
    if (!StartLookup(loop_, target_, kLookupMsg, id, job)) {
        Lookups().erase(id);
        StopTimeOut();
        RaiseSockError("Error %d (%s) calling WSAAsyncGetHostByAddr", kErrNoBuffers);
    }
    int err = WaitLookup(id);
    if (err == 0) name = job->name;
    return err;
}

// No countdown guards these lookups. The id goes into aside_, by which the destructor and
// CancelLookup find the entry.
uint64_t TSockCtrl::StartAside(std::shared_ptr<LookupJob> job, const char* calling) {
    uint64_t id = g_lookupId++;
    Lookups()[id] = PendingLookup{job, false, true};
    if (!StartLookup(loop_, target_, kLookupMsg, id, job)) {
        Lookups().erase(id);
        RaiseSockError(calling, kErrNoBuffers);
    }
    aside_.push_back(id);
    return id;
}

uint64_t TSockCtrl::LookupHostAside(const std::string& name, bool anyFamily) {
    auto job = std::make_shared<LookupJob>();
    job->name = name;
    job->anyFamily = anyFamily;
    return StartAside(std::move(job), "Error %d (%s) calling WSAAsyncGetHostByName");
}

uint64_t TSockCtrl::LookupAddrAside(in_addr addr) {
    if (addr.s_addr == 0) throw ESockError("Can't do reverse lookup on address 0.0.0.0", 0);
    auto job = std::make_shared<LookupJob>();
    job->reverse = true;
    job->addr = addr;
    return StartAside(std::move(job), "Error %d (%s) calling WSAAsyncGetHostByAddr");
}

void TSockCtrl::CancelLookup(uint64_t id) {
    // The thread runs on; its answer finds nothing and is dropped.
    auto it = std::find(aside_.begin(), aside_.end(), id);
    // An id already answered, already cancelled or belonging to another component is ignored.
    if (it == aside_.end()) return;
    aside_.erase(it);
    Lookups().erase(id);
}

void TSockCtrl::SocketNotify(int handle, unsigned event, int error) { Notify(handle, event, error); }

void TSockCtrl::HandleMessage(unsigned msg, uintptr_t wparam, intptr_t lparam) {
    if (msg == kClosedMsg) {
        SocketClosed(static_cast<uint64_t>(lparam));
    } else if (msg == kLookupMsg) {
        uint64_t id = static_cast<uint64_t>(wparam);
        auto it = Lookups().find(id);
        // The lookup was cancelled, or its waiter gave up, before the answer came.
        if (it == Lookups().end()) return;
        if (!it->second.aside) {
            it->second.answered = true;
            return;
        }
        // The job is moved out and the id forgotten before LookupDone runs, so that method can
        // start or cancel lookups freely while the job stays valid.
        std::shared_ptr<LookupJob> job = std::move(it->second.job);
        Lookups().erase(it);
        aside_.erase(std::remove(aside_.begin(), aside_.end(), id), aside_.end());
        LookupDone(id, *job);
    }
}

}  // namespace net
