/*
 * Decodes detached ECDSA signatures from Base64 text, checks them with OpenSSL and computes
 * SHA-256 digests of memory and of files. The bytes returned by readSignatureFile() are what
 * verifySignature() takes as its signature; the two digest functions stand apart and share only
 * hex(). Malformed signature text is thrown as an error, while a failed verification is a plain
 * false. OpenSSL objects are held in unique_ptr with small deleters, so early returns and throws
 * release them.
 */
#include "app/updater/Signature.h"

#include "app/updater/UpdateError.h"
#include "base/Error.h"

#include <QFile>
#include <QStringDecoder>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kestrune::updater {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Spelled out instead of isspace(): that depends on the locale and is undefined for negative
// values, which bytes from 0x80 up are where char is signed.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

QString hex(const unsigned char* digest, unsigned int length) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), length).toHex());
}

}  // namespace

QByteArray readSignatureFile(const QByteArray& body) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoded only to find invalid UTF-8; the trimming and Base64 checks below work on the raw
    // bytes. Being stateless, the decoder also counts a sequence cut off at the end as an error.
    [[maybe_unused]] const QString text = utf8.decode(body);
    if (utf8.hasError()) {
        throw UpdateError::make(UpdateError::badSignature);
    }
    qsizetype begin = 0;
    qsizetype end = body.size();
    while (begin < end && isBlank(body[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(body[end - 1])) {
        --end;
    }
    const QByteArray base64 = body.mid(begin, end - begin);
    // Standard alphabet with padding: whole quads, at most two "=" and only at the end.
    qsizetype padding = 0;
    // Counts at most two trailing "=", and the loop below checks all that precedes them. "QUI="
    // has one, so three characters are checked; "====" counts two and fails on the first remaining
    // "=".
    while (padding < 2 && padding < base64.size() && base64[base64.size() - 1 - padding] == '=') {
        ++padding;
    }
    bool valid = !base64.isEmpty() && base64.size() % 4 == 0;
    for (qsizetype i = 0; valid && i < base64.size() - padding; ++i) {
        valid = isBase64Char(base64[i]);
    }
    if (!valid) {
        throw UpdateError::make(UpdateError::badSignature);
    }
    auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) {
        throw UpdateError::make(UpdateError::badSignature);
    }
    return decoded.decoded;
}

bool verifySignature(const QByteArray& publicKeyPem, const QByteArray& data, const QByteArray& derSignature) {
    if (publicKeyPem.isEmpty() || derSignature.isEmpty()) {
        return false;
    }
    // The BIO reads the PEM text in place without copying it, so publicKeyPem has to outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(publicKeyPem.constData(), int(publicKeyPem.size())));
    if (!bio) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // An EC key can lie on several curves, so the key type alone is not enough: the group name is
    // compared as well. "prime256v1" is OpenSSL's name for P-256.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
        return false;
    }
    char group[64] = {};
    size_t groupLength = 0;
    if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength) != 1 ||
        std::strcmp(group, "prime256v1") != 0) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
        return false;
    }
    // OpenSSL re-encodes the parsed signature and refuses anything that is not the canonical DER form.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(derSignature.constData()),
                            size_t(derSignature.size()),
                            reinterpret_cast<const unsigned char*>(data.constData()),
                            size_t(data.size())) == 1;
}

QString sha256Hex(const QByteArray& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), size_t(data.size()), digest, &length, EVP_sha256(), nullptr);
    return hex(digest, length);
}

QString sha256FileHex(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Error::fromErrno(errno, path);
    }
    // Closes the descriptor on every way out, including the throw in the read loop. The heap int
    // merely carries the descriptor's number to the deleter.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    // Length 0 means up to the end of the file. This is only a read-ahead hint, so its result does
    // not matter.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // 1 MiB keeps the number of system calls small while staying in the caches.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; nothing was hashed, so
            // reading again loses nothing.
            if (errno == EINTR) {
                continue;
            }
            throw Error::fromErrno(errno, path);
        }
        if (n == 0) {
            break;
        }
        // A read may return less than a full buffer; only the first n bytes are new, the rest is
        // left over from earlier rounds.
        EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(n));
    }
    // Sized for the largest digest OpenSSL has; `length` tells how much was filled: 32 bytes for
    // SHA-256, thus 64 hexadecimal characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return hex(digest, length);
}

}  // namespace kestrune::updater
