#include "proxy/Logins.h"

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

// crypt_r's answer for a setting it does not know begins with "*".
bool KnownHash(const std::string& hash) {
    if (hash.empty() || hash[0] == '*') return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r("", hash.c_str(), data.get());
    return out && out[0] != '*';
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
    std::istringstream lines(text);
    std::string line;
    for (size_t number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size())
            throw net::Exception(LineError(path, number, "not a line of the form name:hash"));
        std::string name = line.substr(0, colon), hash = line.substr(colon + 1);
        if (line.find('\0') != std::string::npos || !KnownHash(hash))
            throw net::Exception(LineError(path, number, "the hash is not in a form crypt(3) knows"));
        if (!logins.hashes_.emplace(std::move(name), std::move(hash)).second)
            throw net::Exception(LineError(path, number, "the name is given twice"));
    }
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
    if (it == hashes_.end() || password.find('\0') != std::string::npos) return false;
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_r(password.c_str(), it->second.c_str(), data.get());
    bool ok = out && out[0] != '*' && SameText(out, it->second);
    explicit_bzero(data.get(), sizeof *data);
    return ok;
}

}  // namespace proxy
