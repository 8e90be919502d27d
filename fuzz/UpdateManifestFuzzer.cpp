// Feeds arbitrary bytes to the update manifest decoder, the signature file reader and the version rule. The
// decoder may only return a manifest or throw the decoding error; the reader only DER bytes or badSignature;
// a signature check over the bytes with no key must fail.
#include "app/updater/Signature.h"
#include "app/updater/UpdateError.h"
#include "app/updater/UpdateManifest.h"
#include "base/Error.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const kestrune::UpdateManifest manifest = kestrune::decodeManifest(bytes);
        // A version compares equal to itself and is never newer than itself.
        if (kestrune::isNewer(manifest.version, manifest.version)) {
            std::abort();
        }
    } catch (const kestrune::Error& error) {
        if (!error.inDomain(kestrune::ErrorDomain::kDecoding)) {
            std::abort();
        }
    }
    try {
        const QByteArray der = kestrune::updater::readSignatureFile(bytes);
        if (der.isEmpty() || kestrune::updater::verifySignature(QByteArray(), bytes, der)) {
            std::abort();
        }
    } catch (const kestrune::Error& error) {
        if (!kestrune::UpdateError::is(error, kestrune::UpdateError::badSignature)) {
            std::abort();
        }
    }
    // Two versions made from the input: never both newer than the other.
    const QString text = QString::fromUtf8(bytes);
    const qsizetype half = text.size() / 2;
    if (kestrune::isNewer(text.left(half), text.mid(half)) &&
        kestrune::isNewer(text.mid(half), text.left(half))) {
        std::abort();
    }
    return 0;
}
