#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <cstddef>
#include <cstdint>

namespace kestrune::fp::host::detail {

// Any thread, not shared. A text in 24 bytes: up to 23 bytes of UTF-8 in place, a longer one on the heap, and
// (when asked for) an item identifier in the upper-case UUID spelling the store hands out as its 16 bytes.
// The tree keeps three of these per node; as QStrings they took a handle and a heap block each, which made
// up most of the drive's memory in a large tree.
class CompactText {
public:
    enum class Packing : std::uint8_t { Plain, Uuid };

    CompactText() noexcept { tag_ = 0; }
    explicit CompactText(QStringView text, Packing packing = Packing::Plain);
    explicit CompactText(QByteArrayView utf8);
    CompactText(const CompactText& other);
    CompactText(CompactText&& other) noexcept;
    CompactText& operator=(const CompactText& other);
    CompactText& operator=(CompactText&& other) noexcept;
    ~CompactText() { release(); }

    bool isEmpty() const noexcept { return tag_ == 0; }
    void clear() noexcept;
    QString toString() const;
    QByteArray toUtf8() const;
    // Whether `storage` holds UTF-8; a packed identifier holds its 16 bytes instead.
    bool isText() const noexcept { return tag_ != kUuid; }
    // The stored bytes: the text's UTF-8, or a packed identifier's 16 bytes.
    QByteArrayView storage() const noexcept;
    std::size_t hash() const noexcept;

    friend bool operator==(const CompactText& a, const CompactText& b) noexcept {
        return a.tag_ == b.tag_ && a.storage() == b.storage();
    }
    friend bool operator!=(const CompactText& a, const CompactText& b) noexcept { return !(a == b); }
    // Compared without building either side's other form (names from the kernel against QStrings).
    bool equals(QStringView text) const noexcept;

private:
    static constexpr std::uint8_t kInlineCapacity = 23;
    static constexpr std::uint8_t kUuid = 0x40;
    static constexpr std::uint8_t kHeap = 0x80;

    void assignUtf8(const char* data, std::size_t size);
    void release() noexcept;
    const char* heapData() const noexcept;
    std::uint32_t heapSize() const noexcept;

    // tag_ 0–23: that many bytes in place; kUuid: 16 bytes in place; kHeap: a pointer and a 32-bit size.
    alignas(8) char bytes_[kInlineCapacity];
    std::uint8_t tag_;
};

static_assert(sizeof(CompactText) == 24);

}  // namespace kestrune::fp::host::detail
