#pragma once
// Drives an intake as the relay does, without sockets: the bytes come in
// pieces, each is appended to a read buffer, and the intake is asked until
// it waits; what it takes leaves the buffer, its replies are kept, a login
// is answered at once. Used by the intakes' tests and their fuzz target.

#include "proxy/intake/Intake.h"

#include <ostream>
#include <string>
#include <vector>

namespace proxy::intake {

// Readable failures.
inline void PrintTo(const TDecision& d, std::ostream* os) {
    static const char* const kNames[] = {"More", "Reply", "Refuse", "CheckLogin", "Connect", "Associate", "Bind"};
    *os << kNames[static_cast<int>(d.action)] << " taken=" << d.taken;
    if (!d.reply.empty() || d.action == TDecision::TAction::Refuse) {
        *os << " reply=[";
        for (uint8_t b : d.reply) *os << ' ' << static_cast<int>(b);
        *os << " ]" << (d.counted ? " counted" : "");
    }
    if (!d.name.empty()) *os << " login=" << d.name << ":" << d.password;
    if (!d.host.empty()) *os << " host=" << d.host << (d.byName ? " (name)" : "") << " port=" << d.port;
    if (d.http != TDecision::THttp::None) *os << (d.http == TDecision::THttp::Tunnel ? " tunnel" : " forward");
}

}  // namespace proxy::intake

namespace intaketest {

using proxy::intake::TDecision;
using TAction = TDecision::TAction;

struct TRun {
    // Every decision but More, in order, with `taken` cleared: the pieces
    // decide how much each step takes, never what it decides.
    std::vector<TDecision> steps;
    size_t taken = 0;  // in all
    std::string left;  // in the buffer at the end, and whatever came after the end
    bool overTaken = false;  // a step took more than the buffer held
};

inline bool Ends(TAction a) { return a != TAction::More && a != TAction::Reply && a != TAction::CheckLogin; }

// cuts: where the pieces end, ascending, inside bytes.
inline TRun Drive(proxy::intake::TIntake& in, const std::string& bytes, const std::vector<size_t>& cuts,
                  bool loginOk = true) {
    TRun run;
    std::string buf;
    bool ended = false;
    size_t from = 0;
    auto carry = [&](TDecision d) {
        if (d.taken > buf.size()) {
            run.overTaken = true;
            d.taken = buf.size();
        }
        buf.erase(0, d.taken);
        run.taken += d.taken;
        d.taken = 0;
        if (d.action == TAction::More) return false;
        const TAction a = d.action;
        run.steps.push_back(std::move(d));
        if (Ends(a)) ended = true;
        return true;
    };
    for (size_t i = 0; i <= cuts.size() && !ended; ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        buf.append(bytes, from, to - from);
        from = to;
        while (!ended) {
            if (!carry(in.Take(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()))) break;
            // The answer comes before anything else is read; whatever it is,
            // the request is offered again after it.
            if (run.steps.back().action == TAction::CheckLogin) carry(in.LoginChecked(loginOk));
        }
    }
    run.left = buf + bytes.substr(from);
    return run;
}

inline TRun Whole(proxy::intake::TIntake& in, const std::string& bytes, bool loginOk = true) {
    return Drive(in, bytes, {}, loginOk);
}

// Every way of cutting bytes in two, and byte by byte.
inline std::vector<std::vector<size_t>> Splits(size_t n) {
    std::vector<std::vector<size_t>> all;
    for (size_t k = 1; k < n; ++k) all.push_back({k});
    std::vector<size_t> each;
    for (size_t k = 1; k < n; ++k) each.push_back(k);
    all.push_back(each);
    return all;
}

}  // namespace intaketest
