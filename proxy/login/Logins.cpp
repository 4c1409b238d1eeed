#include "proxy/login/Logins.h"

#include "net/SockError.h"

#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string.h>

namespace proxy {

namespace {

// The hash of the empty password with the settings of hash; empty when
// crypt_r does not know them (its answer then begins with "*").
std::string EmptyHash(const std::string& hash) {
    if (hash.empty() || hash[0] == '*') return {};
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r("", hash.c_str(), data.get());
    return out && out[0] != '*' ? std::string(out) : std::string();
}

// A hash's kind: its method and cost, the salt and the result left out
// ("$y$j9T$", "$6$rounds=500000$", "$2b$12$"; "" for the old DES form).
std::string KindOf(const std::string& hash) {
    if (hash.rfind("$2", 0) == 0) return hash.substr(0, 7);  // bcrypt: salt and result in one field
    size_t result = hash.rfind('$');
    if (result == std::string::npos || result == 0) return {};
    size_t salt = hash.rfind('$', result - 1);
    return salt == std::string::npos ? std::string() : hash.substr(0, salt + 1);
}

// Compares without stopping at the first difference.
bool SameText(const char* a, const std::string& b) {
    size_t n = std::strlen(a);
    unsigned diff = n != b.size();
    for (size_t i = 0; i < n && i < b.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

std::string LineError(const std::string& path, size_t line, const char* what) {
    return path + ", line " + std::to_string(line) + ": " + what;
}

}  // namespace

TLogins TLogins::Load(const std::string& path) {
    std::string text;
    int err = 0;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
        if (std::ferror(f)) err = errno ? errno : EIO;  // a directory opens, but does not read
        std::fclose(f);
    } else {
        err = errno;
    }
    if (err) throw net::Exception("Cannot read the login file " + path + ": " + std::strerror(err));
    return Parse(text, path);
}

TLogins TLogins::Parse(const std::string& text, const std::string& path) {
    TLogins logins;
    // Per kind of hash: how many lines use it, the first of them, and its
    // hash of the empty password, which becomes the dummy.
    struct Kind {
        size_t lines = 0;
        size_t first = 0;
        std::string empty;
    };
    std::map<std::string, Kind> kinds;
    std::istringstream lines(text);
    std::string line;
    for (size_t number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size())
            throw net::Exception(LineError(path, number, "not a line of the form name:hash"));
        std::string name = line.substr(0, colon), hash = line.substr(colon + 1);
        std::string empty = line.find('\0') != std::string::npos ? std::string() : EmptyHash(hash);
        if (empty.empty()) throw net::Exception(LineError(path, number, "the hash is not in a form crypt(3) knows"));
        Kind& kind = kinds[KindOf(hash)];
        if (kind.lines++ == 0) {
            kind.first = number;
            kind.empty = std::move(empty);
        }
        if (!logins.hashes_.emplace(std::move(name), std::move(hash)).second)
            throw net::Exception(LineError(path, number, "the name is given twice"));
    }
    // The kind most lines use; of kinds used as often, the one seen first.
    const Kind* usual = nullptr;
    for (const auto& [key, kind] : kinds)
        if (!usual || kind.lines > usual->lines || (kind.lines == usual->lines && kind.first < usual->first))
            usual = &kind;
    if (usual) logins.dummy_ = usual->empty;
    return logins;
}

std::string TLogins::Hash(std::string& password) {
    struct Wipe {
        std::string& s;
        ~Wipe() {
            if (!s.empty()) explicit_bzero(s.data(), s.size());
            s.clear();
        }
    } wipe{password};
    if (password.find('\0') != std::string::npos) throw net::Exception("A password cannot hold a zero byte");
    // Salt from the system's random source; the library's default cost.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt))
        throw net::Exception(std::string("Cannot make a salt: ") + std::strerror(errno));
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), salt, data.get());
    if (!out || out[0] == '*') {
        explicit_bzero(data.get(), sizeof *data);
        throw net::Exception(std::string("Cannot hash the password: ") + std::strerror(errno));
    }
    std::string hash = out;
    explicit_bzero(data.get(), sizeof *data);
    return hash;
}

bool TLogins::Check(const std::string& name, std::string& password) const {
    struct Wipe {
        std::string& s;
        ~Wipe() {
            if (!s.empty()) explicit_bzero(s.data(), s.size());
            s.clear();
        }
    } wipe{password};
    auto it = hashes_.find(name);
    bool known = it != hashes_.end() && password.find('\0') == std::string::npos;
    const std::string& hash = known ? it->second : dummy_;
    if (hash.empty()) return false;
    auto data = std::make_unique<crypt_data>();
    // Up to the first zero, for the dummy's sake; a known name has none.
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    bool ok = known && out && out[0] != '*' && SameText(out, hash);
    explicit_bzero(data.get(), sizeof *data);
    return ok;
}

}  // namespace proxy
