#pragma once

#include <QByteArray>
#include <QString>

namespace kestrune::updater {

// Any thread, not shared. The signature file format shared by the manifest and the bundle's file list: UTF-8
// text holding one standard Base64 string with padding; white space and line breaks around it are ignored,
// none are allowed inside. Returns the decoded bytes (a DER ECDSA signature); throws badSignature otherwise.
QByteArray readSignatureFile(const QByteArray& body);

// True when `derSignature` is a valid ECDSA P-256 signature over SHA-256 of `data` for the public key in
// `publicKeyPem` (SubjectPublicKeyInfo). A key that is missing, unreadable or not on P-256, or a signature
// that is not strict DER, gives false.
bool verifySignature(const QByteArray& publicKeyPem, const QByteArray& data, const QByteArray& derSignature);

// Lower-case hexadecimal SHA-256.
QString sha256Hex(const QByteArray& data);
// Lower-case hexadecimal SHA-256 of a file's bytes, read in large chunks (no whole-file buffer). Throws
// Error(Posix) when the file cannot be read.
QString sha256FileHex(const QString& path);

}  // namespace kestrune::updater
