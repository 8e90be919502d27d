#pragma once

#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <QList>
#include <QString>

namespace kestrune::fp {

// Any thread, not shared. A registered domain and the folder its drive is mounted at.
struct RegisteredDomain {
    Domain domain;
    QString mountPath;
    friend bool operator==(const RegisteredDomain&, const RegisteredDomain&) = default;
};

// Identifiers name folders and sockets (and a removal deletes the domain's cache folder), so only plain
// file-name characters are accepted: letters, digits, ".", "_", "-", not starting with ".", at most 128.
bool isValidDomainIdentifier(const QString& identifier);

// Any thread, not shared. The JSON file of registered domains, in registration order:
//   {"domains":[{"identifier":"…","displayName":"…","mount":"/home/…/Name"}, …]}
// Written to a temporary file in the same folder and renamed over the old one, so a reader sees the old or
// the new list, never a part of one.
class DomainRegistry {
public:
    explicit DomainRegistry(QString path);

    const QString& path() const { return path_; }

    // A missing file is an empty registry. Throws Error (ErrorDomain::kDecoding) for a malformed file and
    // (ErrorDomain::kPosix) when it cannot be read; the file is left as it is.
    QList<RegisteredDomain> load() const;
    // Throws Error (ErrorDomain::kPosix); the old file then stays in place.
    void save(const QList<RegisteredDomain>& domains) const;

private:
    QString path_;
};

}  // namespace kestrune::fp
