#pragma once

#include "KestruneFileProvider/Item.h"
#include "KestruneFileProvider/MetadataStore.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"
#include "access/ServerRecords.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <ostream>

// Readable strings in assertion messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kestrune::test {

inline RemoteEntry fileEntry(const QString& name, qint64 size = 1, qint64 seconds = 1'000) {
    return RemoteEntry{name, QStringLiteral("file"), size, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)};
}

inline RemoteEntry folderEntry(const QString& name, qint64 seconds = 1'000) {
    return RemoteEntry{name, QStringLiteral("folder"), 0, QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)};
}

inline RemoteShare share(const QString& name) {
    return RemoteShare{name, std::nullopt, std::nullopt, false};
}

inline QStringList ids(const QList<ItemRow>& rows) {
    QStringList result;
    for (const ItemRow& row : rows) {
        result.append(row.id);
    }
    return result;
}

inline QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

// A store on a real database file in a fresh temporary folder, with a clock the test moves.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<MetadataStore>(dir.path(), clock);
    }

    std::optional<ItemRow> row(const QString& id) {
        return store->withLock([&] { return store->item(id); });
    }
    std::optional<ItemRow> row(const QString& shareName, const QString& path) {
        return store->withLock([&] { return store->item(shareName, path); });
    }
    // The stored row of a share or folder; fails the test when there is none.
    ItemRow folder(const QString& shareName, const QString& path) {
        const std::optional<ItemRow> found = row(shareName, path);
        EXPECT_TRUE(found.has_value()) << qPrintable(shareName) << "/" << qPrintable(path);
        return found.value_or(ItemRow{});
    }
    // The share "S" with the folders and files given below its root.
    ItemRow makeShare(const QString& name = QStringLiteral("S")) {
        store->reconcileShares({share(name)});
        return folder(name, {});
    }

    QTemporaryDir dir;
    ManualClock clock;
    std::unique_ptr<MetadataStore> store;
};

}  // namespace kestrune::test
