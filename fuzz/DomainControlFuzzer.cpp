// Feeds arbitrary bytes to the control socket's request parser and to the drive folder naming. A request
// either names one of the four operations or is refused; a folder name is always one plain, visible name.
#include "platform/fileprovider/protocol/DomainControlProtocol.h"
#include "platform/fileprovider/manager/MountFolder.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    if (const auto op = kestrune::fp::parseDomainControlRequest(bytes)) {
        if (kestrune::fp::parseDomainControlRequest(kestrune::fp::domainControlRequest(*op).trimmed()) !=
            op) {
            std::abort();
        }
    }

    const QString name =
        kestrune::fp::mountFolderName(QString::fromUtf8(bytes), QStringLiteral("kestrune-id"));
    if (name.isEmpty() || name.contains(u'/') || name.startsWith(u'.') || name.contains(QChar(0)) ||
        name.toUtf8().size() > 200) {
        std::abort();
    }
    return 0;
}
