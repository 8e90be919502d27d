#pragma once

#include "platform/fileprovider/protocol/EnumeratorProtocol.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <QByteArray>

namespace kestrune {

class FileProviderExtension;

// Main-thread only. Enumerates one container for the drive: the root (the shares), the working set (the
// shares, no server request), a share or a folder. Only the working set reports changes; its change pass
// compares the server with the store (see detail/ChangePass.h). The enumerator holds nothing but its
// container: running enumerations keep going when it is dropped, and the extension outlives them.
class Enumerator final : public fp::Enumerator {
public:
    Enumerator(fp::ItemIdentifier container, FileProviderExtension& extension);

    const fp::ItemIdentifier& container() const { return container_; }

    void enumerateItems(std::shared_ptr<fp::EnumerationObserver> observer, const QByteArray& page) override;
    // Other containers than the working set finish at once with the anchor passed in.
    void enumerateChanges(std::shared_ptr<fp::ChangeObserver> observer, const QByteArray& anchor) override;
    void currentSyncAnchor(std::function<void(std::optional<QByteArray>)> completion) override;

    // A sync anchor on the wire: the counter's decimal digits in ASCII, no sign, no padding, no terminator.
    static QByteArray anchorData(qint64 counter);

private:
    fp::ItemIdentifier container_;
    FileProviderExtension& extension_;
};

}  // namespace kestrune
