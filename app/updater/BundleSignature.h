#pragma once

#include <QByteArray>
#include <QString>

namespace kestrune::updater {

// Where a bundle carries its signed file list, relative to the bundle folder.
inline constexpr const char* kSignatureFolder = "_CodeSignature";
inline constexpr const char* kFileListName = "_CodeSignature/files.json";
inline constexpr const char* kFileListSignatureName = "_CodeSignature/files.sig";

// What a bundle must be signed as.
struct CodeRequirement {
    QByteArray publicKeyPem;  // the maker's code-signing key (ECDSA P-256, SubjectPublicKeyInfo PEM)
    QString identifier;       // the application's identifier
    QString teamIdentifier;   // the maker's team identifier
};

// Any thread, not shared (reads files; run it off the main thread). Checks a bundle folder against its signed
// file list "_CodeSignature/files.json":
//   {"identifier": "…", "teamIdentifier": "…", "files": {"bin/kestrune": "<sha256 hex>", …},
//    "links": {"lib/libx.so": "libx.so.1", …}}
// signed in "_CodeSignature/files.sig" (the signature file format of readSignatureFile) with ECDSA P-256 over
// SHA-256 of the list's exact bytes. In this order: the signature, the identifier and team identifier, then
// every entry on disk — each regular file listed with its hash, each symbolic link listed with its target,
// nothing else (devices, FIFOs), no listed entry missing. Throws UpdateError::badCodeSignature on the first
// failure.
void verifyBundle(const QString& bundlePath, const CodeRequirement& requirement);

}  // namespace kestrune::updater
