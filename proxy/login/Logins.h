#pragma once
// The user names and password hashes a SOCKS5 login is checked against:
// one "name:hash" a line, the hash in crypt(3) form (yescrypt, SHA-512, as
// mkpasswd makes them). Passwords are only ever hashed and compared, never
// kept, logged or shown.

#include <map>
#include <string>

namespace proxy {

class TLogins {
public:
    // Reads the file; raises net::Exception naming the file, and the line
    // when one does not parse. Blank lines and lines starting with "#" are
    // skipped.
    static TLogins Load(const std::string& path);
    // The same from text already read; path only names it in messages.
    static TLogins Parse(const std::string& text, const std::string& path);

    // Whether the password hashes to the name's hash. The password is wiped
    // before this returns. An unknown name is checked against a dummy hash
    // of the file's usual kind, so it fails in the time a wrong password
    // takes and tells nobody which names exist. Safe on any thread.
    bool Check(const std::string& name, std::string& password) const;
    size_t Count() const { return hashes_.size(); }
    // The dummy: a hash of the kind (method and cost) most lines use.
    const std::string& Dummy() const { return dummy_; }

    // A new yescrypt hash of the password, with a fresh salt, in the form
    // the file takes. The password is wiped before this returns; raises
    // net::Exception when the system gives no salt or no hash.
    static std::string Hash(std::string& password);

private:
    std::map<std::string, std::string> hashes_;
    std::string dummy_;
};

}  // namespace proxy
