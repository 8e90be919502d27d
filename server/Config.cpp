/*
 * Loads the server's JSON configuration into a Config and answers lookups on it. loadConfig goes
 * through the sections in order, and the first unusable value throws, so no half-filled Config is
 * returned. The helpers check JSON types and put `where` in front of the key in their messages.
 * Users and shares are checked for duplicates with Config's own lookups on the entries read so
 * far. Pointers from the lookups lead into the Config's vectors and last only while those stay
 * unchanged.
 */
#include "server/Config.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace kestrune::server {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw ConfigError(what);
}

const json::value* find(const json::object& o, std::string_view key) {
    return o.if_contains(key);
}

// An absent key and an explicit null both give nullopt, while any other non-string throws. An
// empty string counts as present.
std::optional<std::string> optionalString(const json::object& o, std::string_view key,
                                          const std::string& where) {
    const json::value* v = find(o, key);
    if (!v || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        fail(where + "." + std::string(key) + " must be a string");
    }
    return std::string(v->get_string());
}

// A null counts as missing, but an empty string passes, so callers that need content must test for
// it.
std::string requiredString(const json::object& o, std::string_view key, const std::string& where) {
    auto s = optionalString(o, key, where);
    if (!s) {
        fail(where + "." + std::string(key) + " is missing");
    }
    return *s;
}

// Stricter than optionalString: only an absent key means false, and null throws.
bool optionalBool(const json::object& o, std::string_view key, const std::string& where) {
    const json::value* v = find(o, key);
    if (!v) {
        return false;
    }
    if (!v->is_bool()) {
        fail(where + "." + std::string(key) + " must be true or false");
    }
    return v->get_bool();
}

const json::object& requiredObject(const json::value& v, const std::string& where) {
    if (!v.is_object()) {
        fail(where + " must be an object");
    }
    return v.get_object();
}

// The result refers into the parsed document, or to a static empty array so that the reference
// outlives the call. The document must stay alive while callers loop over it.
const json::array& arrayOrEmpty(const json::object& o, std::string_view key, const std::string& where) {
    static const json::array empty;
    const json::value* v = find(o, key);
    if (!v) {
        return empty;
    }
    if (!v->is_array()) {
        fail(where + "." + std::string(key) + " must be an array");
    }
    return v->get_array();
}

// Only joins, without touching the disk: "certs/a.pem" under "/etc/k" becomes
// "/etc/k/certs/a.pem".
fs::path relativeTo(const fs::path& base, const std::string& p) {
    fs::path path(p);
    return path.is_absolute() ? path : base / path;
}

// A name that becomes one piece of a URL path and of a folder path.
bool isPlainName(std::string_view name) {
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The target as the tunnel list shows it: the known fields in their order, then any others, never "icon"
// (a path on this machine). Values are passed through as written, so a configuration can also describe
// malformed targets for a client to reject.
std::string tunnelJson(const json::object& t) {
    static constexpr std::array kOrder{"name", "host",   "address", "ports",    "description", "windowsAuth",
                                       "url",  "domain", "login",   "shortcut", "shortcutIcon"};
    // A JSON object here keeps insertion order, so the two passes set the order of the output.
    // Fields written as zone, icon, url, name come out as name, url, zone.
    json::object out;
    for (const char* key : kOrder) {
        if (const json::value* v = t.if_contains(key)) {
            out[key] = *v;
        }
    }
    for (const auto& [key, value] : t) {
        if (key != "icon" && !out.contains(key)) {
            out[key] = value;
        }
    }
    return json::serialize(out);
}

}  // namespace

// Names match exactly, including case. The pointer becomes invalid if users grows, so it should
// not be kept while loading.
const User* Config::user(std::string_view name) const {
    auto it = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
    return it == users.end() ? nullptr : &*it;
}

const Share* Config::share(std::string_view name) const {
    auto it = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.name == name; });
    return it == shares.end() ? nullptr : &*it;
}

// Access comes from the share's own list alone, so a share without users is visible to nobody.
bool Config::maySee(const User& u, const Share& s) const {
    return std::find(s.users.begin(), s.users.end(), u.name) != s.users.end();
}

// The static empty list lets a user without tunnels get a valid reference too.
const std::vector<Tunnel>& Config::tunnelsOf(const User& u) const {
    static const std::vector<Tunnel> none;
    auto it = tunnels.find(u.name);
    return it == tunnels.end() ? none : it->second;
}

// If a user has two targets of the same name, the first one listed is returned.
const Tunnel* Config::tunnel(const User& u, std::string_view name) const {
    const auto& list = tunnelsOf(u);
    auto it = std::find_if(list.begin(), list.end(), [&](const Tunnel& t) { return t.name == name; });
    return it == list.end() ? nullptr : &*it;
}

Config loadConfig(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fail("cannot read " + file.string());
    }
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value root = json::parse(text.str(), ec);
    if (ec) {
        fail(file.string() + ": not valid JSON: " + ec.message());
    }
    // Made absolute first, because a bare "server.json" has an empty parent path; this way the
    // working directory becomes the base.
    const fs::path base = fs::absolute(file).parent_path();
    // top and the object references below point into root, so whatever Config keeps is copied out
    // before root goes away at the return.
    const json::object& top = requiredObject(root, "configuration");
    Config c;

    if (const json::value* p = find(top, "product")) {
        const json::object& product = requiredObject(*p, "product");
        c.productName = optionalString(product, "name", "product");
        c.productVersion = optionalString(product, "version", "product");
        c.licensedTo = optionalString(product, "licensedTo", "product");
    }

    if (const json::value* l = find(top, "listen")) {
        const json::object& listen = requiredObject(*l, "listen");
        if (auto a = optionalString(listen, "address", "listen")) {
            c.listenAddress = *a;
        }
        if (const json::value* port = find(listen, "port")) {
            // The type test must come first, since as_int64 fails on other kinds. "8080" in quotes
            // and 8080.0 are both refused, and the range makes the 16-bit cast lossless.
            if (!port->is_int64() || port->as_int64() < 0 || port->as_int64() > 65535) {
                fail("listen.port must be a number from 0 to 65535");
            }
            c.port = static_cast<std::uint16_t>(port->as_int64());
        }
    }

    // The one section that must be present. Its two paths are only stored here; the files are not
    // opened.
    const json::value* tls = find(top, "tls");
    if (!tls) {
        fail("tls is missing");
    }
    const json::object& tlsObject = requiredObject(*tls, "tls");
    c.certificate = relativeTo(base, requiredString(tlsObject, "certificate", "tls"));
    c.key = relativeTo(base, requiredString(tlsObject, "key", "tls"));

    for (const json::value& v : arrayOrEmpty(top, "users", "configuration")) {
        const json::object& u = requiredObject(v, "users[]");
        User user{requiredString(u, "name", "users[]"), requiredString(u, "password", "users[]")};
        // authenticate ends the name at the first ':', so a name containing one could never sign
        // in.
        if (user.name.empty() || user.name.find(':') != std::string::npos) {
            fail("users[].name must be non-empty and free of ':'");
        }
        // Looks only at the users added so far, so the second of two equal names is the one that
        // fails.
        if (c.user(user.name)) {
            fail("user " + user.name + " is listed twice");
        }
        c.users.push_back(std::move(user));
    }

    for (const json::value& v : arrayOrEmpty(top, "shares", "configuration")) {
        const json::object& s = requiredObject(v, "shares[]");
        Share share;
        share.name = requiredString(s, "name", "shares[]");
        const std::string where = "share " + share.name;
        if (!isPlainName(share.name)) {
            fail(where + ": the name must be one path piece");
        }
        if (c.share(share.name)) {
            fail(where + " is listed twice");
        }
        const fs::path root = relativeTo(base, requiredString(s, "path", where));
        std::error_code fec;
        // canonical resolves symbolic links and requires the path to exist. The error code form
        // lets a missing folder be reported as a ConfigError with the path as configured, since
        // share.root holds nothing useful after a failure.
        share.root = fs::canonical(root, fec);
        if (fec || !fs::is_directory(share.root)) {
            fail(where + ": folder " + root.string() + " does not exist");
        }
        share.readOnly = optionalBool(s, "readOnly", where);
        share.description = optionalString(s, "description", where);
        share.driveLetter = optionalString(s, "driveLetter", where);
        // The names are not checked against users; one without an account matches nobody.
        for (const json::value& u : arrayOrEmpty(s, "users", where)) {
            if (!u.is_string()) {
                fail(where + ": users must be names");
            }
            share.users.emplace_back(u.get_string());
        }
        c.shares.push_back(std::move(share));
    }

    if (const json::value* t = find(top, "tunnels")) {
        for (const auto& [userName, list] : requiredObject(*t, "tunnels")) {
            const std::string where = "tunnels." + std::string(userName);
            if (!list.is_array()) {
                fail(where + " must be an array");
            }
            // Creates the entry even for an empty list. The reference stays valid because later
            // insertions do not move a map's elements.
            auto& targets = c.tunnels[std::string(userName)];
            for (const json::value& tv : list.get_array()) {
                const json::object& o = requiredObject(tv, where + "[]");
                Tunnel tunnel;
                tunnel.name = requiredString(o, "name", where + "[]");
                if (!isPlainName(tunnel.name)) {
                    fail(where + ": tunnel name " + tunnel.name + " must be one path piece");
                }
                // An address of the wrong type is left empty instead of failing the load, while
                // tunnel.json still shows it as written. The ports below are treated likewise.
                if (const json::value* a = o.if_contains("address"); a && a->is_string()) {
                    tunnel.address = std::string(a->get_string());
                }
                if (const json::value* ports = o.if_contains("ports"); ports && ports->is_array()) {
                    for (const json::value& p : ports->get_array()) {
                        // Unusable ports are skipped one by one: [80, 0, "x", 70000] leaves only
                        // 80.
                        if (p.is_int64() && p.as_int64() > 0 && p.as_int64() <= 65535) {
                            tunnel.ports.push_back(static_cast<std::uint16_t>(p.as_int64()));
                        }
                    }
                }
                // The icon is checked strictly, unlike address and ports: a value that is neither
                // string nor null stops the load.
                if (auto icon = optionalString(o, "icon", where + "." + tunnel.name)) {
                    tunnel.icon = relativeTo(base, *icon);
                }
                // Built from the JSON object, not from tunnel, so fields the server does not read
                // itself reach the client too.
                tunnel.json = tunnelJson(o);
                targets.push_back(std::move(tunnel));
            }
        }
    }

    // Each limit is optional and keeps its default when absent. Zero is refused throughout, so a
    // loaded configuration allows at least one connection and one second.
    if (const json::value* l = find(top, "limits")) {
        const json::object& limits = requiredObject(*l, "limits");
        if (const json::value* n = find(limits, "connections")) {
            if (!n->is_int64() || n->as_int64() < 1 || n->as_int64() > 1000000) {
                fail("limits.connections must be a number from 1 to 1000000");
            }
            c.maxConnections = static_cast<std::size_t>(n->as_int64());
        }
        if (const json::value* n = find(limits, "connectionsPerAddress")) {
            if (!n->is_int64() || n->as_int64() < 1 || n->as_int64() > 1000000) {
                fail("limits.connectionsPerAddress must be a number from 1 to 1000000");
            }
            c.maxConnectionsPerAddress = static_cast<std::size_t>(n->as_int64());
        }
        if (const json::value* t = find(limits, "handshakeSeconds")) {
            if (!t->is_int64() || t->as_int64() < 1 || t->as_int64() > 3600) {
                fail("limits.handshakeSeconds must be a number from 1 to 3600");
            }
            c.handshakeTimeout = std::chrono::seconds(t->as_int64());
        }
        if (const json::value* t = find(limits, "headerSeconds")) {
            if (!t->is_int64() || t->as_int64() < 1 || t->as_int64() > 3600) {
                fail("limits.headerSeconds must be a number from 1 to 3600");
            }
            c.headerTimeout = std::chrono::seconds(t->as_int64());
        }
    }

    // Control stays off unless this is true; a null is an error, not a false.
    if (const json::value* ctl = find(top, "control")) {
        if (!ctl->is_bool()) {
            fail("control must be true or false");
        }
        c.control = ctl->get_bool();
    }
    return c;
}

}  // namespace kestrune::server
