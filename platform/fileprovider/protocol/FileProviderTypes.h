#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "base/Mutex.h"

#include <atomic>
#include <functional>
#include <memory>

// The file-provider protocol as the platform defines it: identifiers, capability and flag values,
// changed-field bits, error codes. Plain C++ types with the platform's numeric values; the extension
// implements them and the FUSE host (FileProviderHost) calls them.
namespace kestrune::fp {

using ItemIdentifier = QString;

// Fixed strings; they are written into databases, so they never change.
inline const QString kRootContainerItemIdentifier =
    QStringLiteral("NSFileProviderRootContainerItemIdentifier");
inline const QString kWorkingSetContainerItemIdentifier =
    QStringLiteral("NSFileProviderWorkingSetContainerItemIdentifier");
inline const QString kTrashContainerItemIdentifier =
    QStringLiteral("NSFileProviderTrashContainerItemIdentifier");

// Item capabilities.
enum Capability : quint32 {
    kAllowsReading = 1,
    kAllowsWriting = 2,
    kAllowsReparenting = 4,
    kAllowsRenaming = 8,
    kAllowsTrashing = 16,
    kAllowsDeleting = 32,
};
using Capabilities = quint32;

// File-system flags.
enum FileSystemFlag : quint32 {
    kUserExecutable = 1,
    kUserReadable = 2,
    kUserWritable = 4,
    kHidden = 8,
    kPathExtensionHidden = 16,
};
using FileSystemFlags = quint32;

// Changed-field bits of a modification.
enum ItemField : quint32 {
    kFieldContents = 1u << 0,
    kFieldFilename = 1u << 1,
    kFieldParentItemIdentifier = 1u << 2,
    kFieldLastUsedDate = 1u << 3,
    kFieldTagData = 1u << 4,
    kFieldFavoriteRank = 1u << 5,
    kFieldCreationDate = 1u << 6,
    kFieldContentModificationDate = 1u << 7,
    kFieldFileSystemFlags = 1u << 8,
    kFieldExtendedAttributes = 1u << 9,
    kFieldTypeAndCreator = 1u << 10,
};
using ItemFields = quint32;

// Codes of the file-provider error domain (ErrorDomain::kFileProvider).
enum FileProviderErrorCode : int {
    kNotAuthenticated = -1000,
    kFilenameCollision = -1001,
    kSyncAnchorExpired = -1002,
    kInsufficientQuota = -1003,
    kServerUnreachable = -1004,
    kNoSuchItem = -1005,
    kDeletionRejected = -1006,
    kDirectoryNotEmpty = -1007,
    kCannotSynchronize = -2005,
    kExcludedFromSync = -2010,
};

// Codes of the Cocoa error domain (ErrorDomain::kCocoa) that the extension reports.
enum CocoaErrorCode : int {
    kFileWriteNoPermission = 513,
    kFeatureUnsupported = 3328,
};

// The content version of a creation's template that asks the extension not to replace a file the server
// already holds at that name (made by someone else meanwhile); the same size and time count as this file.
inline constexpr const char* kNewFileVersion = "new";

// Any thread, not shared. The two parts of an item's version; the system compares them byte for byte.
struct ItemVersion {
    QByteArray contentVersion;
    QByteArray metadataVersion;
    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

// Thread-safe. The progress object an entry point returns at once and advances when its work completes. A
// download also reports the file it writes, front to back, and how many of its bytes are final, so that a
// reader can use the start of the contents before the whole file has arrived; the observer hears of every
// such step (on the thread that made it). `mutex_` is a leaf lock, never held while the observer runs.
class Progress {
public:
    struct FileProgress {
        QString file;                // empty until the download has begun writing
        qint64 bytes = 0;            // bytes of `file` written for good
        bool acceptsRanges = false;  // the server serves byte ranges of this file
    };
    using Observer = std::function<void()>;

    explicit Progress(qint64 totalUnitCount) : total_(totalUnitCount) {}
    qint64 totalUnitCount() const { return total_; }
    qint64 completedUnitCount() const { return completed_.load(); }
    void setCompletedUnitCount(qint64 value) { completed_.store(value); }

    FileProgress fileProgress() const {
        MutexLock lock(mutex_);
        return file_;
    }
    void setFileProgress(FileProgress progress) {
        Observer observer;
        {
            MutexLock lock(mutex_);
            file_ = std::move(progress);
            observer = observer_;
        }
        if (observer) {
            observer();
        }
    }
    void setObserver(Observer observer) {
        MutexLock lock(mutex_);
        observer_ = std::move(observer);
    }

private:
    const qint64 total_;
    std::atomic<qint64> completed_{0};
    mutable Mutex mutex_;
    FileProgress file_ GUARDED_BY(mutex_);
    Observer observer_ GUARDED_BY(mutex_);
};
using ProgressPtr = std::shared_ptr<Progress>;

// Any thread, not shared. A registered domain: what the manager stores and the extension is started with.
struct Domain {
    QString identifier;
    QString displayName;
    friend bool operator==(const Domain&, const Domain&) = default;
};

}  // namespace kestrune::fp
