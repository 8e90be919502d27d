/*
 * Lays out a ready-to-run demo folder with a configuration, a tunnel icon, sample share files and
 * a small certificate chain. prepareDemo resolves the folder first and then places each part below
 * that root. Plain files go through writeIfMissing, while makePki decides once for its whole set
 * of keys and certificates. The configuration refers to the other parts by relative path, so the
 * names must agree.
 */
#include "server/Demo.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrune::server {
namespace fs = std::filesystem;

namespace {

// The paths in here must match what prepareDemo and makePki write: server.pem and server.key, the
// two folders that kSamples fills, and icons/intranet.png. Renaming one means changing both
// places.
constexpr char kConfig[] = R"({
  "product": {"name": "Kestrune Server", "version": "1.0.0", "licensedTo": "Muster GmbH"},
  "listen": {"address": "127.0.0.1", "port": 8443},
  "tls": {"certificate": "server.pem", "key": "server.key"},
  "users": [{"name": "anna", "password": "anna-pw"}],
  "shares": [
    {"name": "Projekte", "path": "shares/Projekte", "readOnly": false, "description": "Laufende Projekte",
     "driveLetter": "P", "users": ["anna"]},
    {"name": "Archiv", "path": "shares/Archiv", "readOnly": true, "description": "Abgeschlossene Projekte",
     "driveLetter": "A", "users": ["anna"]}
  ],
  "tunnels": {"anna": [
    {"name": "intranet", "host": "intranet.halvorn.local", "address": "127.0.0.1", "ports": [8080],
     "description": "Intranet der Muster GmbH", "windowsAuth": false, "url": "http://intranet.halvorn.local:8080/",
     "shortcut": "Intranet", "shortcutIcon": true, "icon": "icons/intranet.png"}
  ]},
  "control": false
}
)";

// A small round blue icon.
constexpr char kIcon[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x20\x00\x00\x00\x20\x08\x06"
    "\x00\x00\x00\x73\x7a\x7a\xf4\x00\x00\x00\x66\x49\x44\x41\x54\x78\xda\xed\xd7\xcb\x0d\x00\x20\x08\x44\x41"
    "\x3a\xb1\x44\x9b\xb3\x3f\xad\xc0\x0f\x02\xb2\x31\x4b\xe2\xf9\xcd\x49\x51\x84\xa3\x9c\x52\x5b\x5f\x9d\xb4"
    "\x70\x18\x44\x1b\x76\x85\x58\xe3\x26\x84\x57\xfc\x0a\xe1\x1d\x57\x21\xa2\xe2\xc7\x88\x54\x40\x74\x7c\x8b"
    "\x48\x05\xbc\x8a\x4f\x11\x04\x10\x40\x40\x3a\x80\x37\x21\x5f\x43\x98\x85\x04\x62\x25\x83\x58\x4a\x21\xd6"
    "\x72\x88\x8f\x09\xcc\xd7\xec\xdb\x19\x2a\xf3\x6c\xb4\xf1\xc0\x3f\x48\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82";

struct Sample {
    const char* path;
    const char* content;
};

constexpr Sample kSamples[] = {
    {"shares/Projekte/Angebote/Angebot Müller & Söhne.txt", "Angebot für die Müller & Söhne KG\n"},
    {"shares/Projekte/Angebote/Preisübersicht 2024.csv", "Position;Preis\nBeratung;1200\nUmsetzung;5400\n"},
    {"shares/Projekte/Besprechungen/Protokoll Größenplanung.txt", "Teilnehmer: Anna, Bernd\nBeschlüsse: …\n"},
    {"shares/Projekte/Besprechungen/Ablage/Notizen.txt", "Ältere Notizen\n"},
    {"shares/Projekte/Lies mich.txt", "Willkommen im Demo-Laufwerk von Kestrune.\n"},
    {"shares/Archiv/2023/Jahresbericht 2023.txt", "Jahresbericht – abgeschlossen\n"},
    {"shares/Archiv/Übergabe.txt", "Übergabeprotokoll\n"},
};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("demo: " + what);
}

// Takes every access by group and others away from an existing file.
void keepPrivate(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    // The mode is changed only if group or others have some access. Masking with 07700 keeps the
    // owner's bits, so 0644 becomes 0600.
    const bool ok =
        ::fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, st.st_mode & 07700) == 0);
    const int err = errno;
    ::close(fd);
    if (!ok) {
        fail("cannot restrict access to " + file.string() + ": " + std::strerror(err));
    }
}

// Writes a missing file whole or not at all: into a temporary file beside it, which is created for the
// owner alone (so a secret is never readable by others, not even for a moment), then renamed into place.
// An existing file is kept; a secret one only loses access by others.
void writeIfMissing(const fs::path& file, std::string_view content, bool secret = false) {
    if (fs::exists(file)) {
        if (secret) {
            keepPrivate(file);
        }
        return;
    }
    fs::create_directories(file.parent_path());
    // mkostemp replaces the six X in place, so it needs a writable buffer. For config.json the
    // name starts as .config.json.XXXXXX; staying in the same folder keeps the rename within one
    // file system.
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        fail("cannot write " + file.string() + ": " + std::strerror(errno));
    }
    std::string_view rest = content;
    // An ordinary file is opened to readers here, before it appears under its final name; a secret
    // one keeps the mode it was created with.
    bool ok = secret || ::fchmod(fd, 0644) == 0;
    // write may take fewer bytes than offered, so the rest is offered again. An interrupted call
    // is repeated; a result of 0 or another error ends the loop with ok false.
    while (ok && !rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ok = ok && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        // errno belongs to the rename if everything before it worked; otherwise the cause is the
        // value saved before close. It is read before unlink can overwrite it.
        const int cause = ok ? errno : err;
        ::unlink(temp.c_str());
        fail("cannot write " + file.string() + ": " + std::strerror(cause));
    }
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key newKey() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!key) {
        fail("cannot create a key");
    }
    return key;
}

// The value is in OpenSSL's configuration syntax, for example critical,CA:TRUE. X509_add_ext
// stores a copy, so ext is freed here on success as well as on failure.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || !X509_add_ext(cert, ext, -1)) {
        X509_EXTENSION_free(ext);
        fail("cannot add a certificate extension");
    }
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed with the CA extensions, and issuerKey must then
// be the private half of key. Otherwise it becomes a server certificate under that issuer.
Cert newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long days) {
    Cert cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial number positive when it is encoded: a first byte of
    // 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago, so a client whose clock runs slightly behind accepts it. The end
    // also counts from now: 825 days are 71280000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    // The public key must be set by now, because this identifier is a hash of it. The authority
    // identifier below is copied from the issuer, which got its own here when it was made.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (!X509_sign(cert.get(), issuerKey, EVP_sha256())) {
        fail("cannot sign a certificate");
    }
    return cert;
}

// Writes the key if one is given, otherwise the certificate; the other argument may be null. The
// key is stored without a passphrase.
void writePem(const fs::path& file, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) {
        fail("cannot write " + file.string());
    }
    if (key) {
        ::fchmod(fileno(f), 0600);
    }
    const int ok =
        key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) : PEM_write_X509(f, cert);
    std::fclose(f);
    if (!ok) {
        fail("cannot write " + file.string());
    }
}

void makePki(const fs::path& folder) {
    const fs::path caPem = folder / "ca.pem", caKey = folder / "ca.key";
    const fs::path serverPem = folder / "server.pem", serverKey = folder / "server.key";
    // If one of these three is missing, all four files are made anew, because a server certificate
    // verifies only against the CA key that signed it.
    if (fs::exists(caPem) && fs::exists(serverPem) && fs::exists(serverKey)) {
        return;
    }
    Key ca = newKey();
    Cert caCert = newCertificate(ca.get(), "Kestrune Demo CA", nullptr, ca.get(), 3650);
    Key server = newKey();
    Cert serverCert = newCertificate(server.get(), "localhost", caCert.get(), ca.get(), 825);
    writePem(caKey, nullptr, ca.get());
    writePem(caPem, caCert.get(), nullptr);
    writePem(serverKey, nullptr, server.get());
    writePem(serverPem, serverCert.get(), nullptr);
}

}  // namespace

fs::path prepareDemo(const fs::path& folder) {
    fs::create_directories(folder);
    // canonical needs an existing path, hence the create before it.
    const fs::path root = fs::canonical(folder);
    // It holds the passwords.
    writeIfMissing(root / "config.json", kConfig, true);
    // The icon contains NUL bytes, so its length is taken from the array, less the terminating NUL
    // the literal adds.
    writeIfMissing(root / "icons/intranet.png", std::string_view(kIcon, sizeof kIcon - 1));
    // Only a fresh demo gets the sample files; later runs keep what the user changed or deleted.
    if (!fs::exists(root / "shares")) {
        for (const Sample& s : kSamples) {
            writeIfMissing(root / s.path, s.content);
        }
    }
    makePki(root);
    return root / "config.json";
}

}  // namespace kestrune::server
