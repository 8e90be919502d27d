/*
 * Packs a text into a 24-byte value and turns it back into UTF-8 or a QString. The constructors
 * pick one of three forms, and `tag_` records which: bytes in place, a packed UUID, or a heap
 * block whose pointer and size sit in `bytes_`. Reading goes through `storage`, with the UUID form
 * printed back by `printUpperUuid`. A heap block has one owner, so copying allocates a new one and
 * moving empties the source.
 */
#include "platform/fileprovider/host/detail/CompactText.h"

#include <QAnyStringView>
#include <QHashFunctions>
#include <QUtf8StringView>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace kestrune::fp::host::detail {

namespace {

constexpr std::size_t kUuidLength = 36;
constexpr std::array<std::size_t, 4> kUuidDashes{8, 13, 18, 23};
constexpr char kUpperHex[] = "0123456789ABCDEF";

int upperHexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// The dashes split the text into groups of 8, 4, 4, 4 and 12 digits. All are even, so a digit pair
// starting at a non-dash position never runs into a dash or past the end.
bool isDash(std::size_t i) {
    return std::find(kUuidDashes.begin(), kUuidDashes.end(), i) != kUuidDashes.end();
}

// The 16 bytes of "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper-case hexadecimal, the only spelling that
// is packed: it prints back exactly as it came.
bool parseUpperUuid(QStringView text, char* out) {
    if (std::size_t(text.size()) != kUuidLength) {
        return false;
    }
    int byte = 0;
    // `i` moves by one over a dash and by two over a digit pair. "4F" gives high 4 and low 15,
    // stored as 0x4F. On failure `out` may already be partly written, so its contents count only
    // when the result is true.
    for (std::size_t i = 0; i < kUuidLength;) {
        if (isDash(i)) {
            if (text[qsizetype(i)] != u'-') {
                return false;
            }
            ++i;
            continue;
        }
        const int high = upperHexValue(text[qsizetype(i)].unicode());
        const int low = upperHexValue(text[qsizetype(i + 1)].unicode());
        if (high < 0 || low < 0) {
            return false;
        }
        out[byte++] = char((high << 4) | low);
        i += 2;
    }
    return true;
}

void printUpperUuid(const char* bytes, char* out) {
    int byte = 0;
    for (std::size_t i = 0; i < kUuidLength;) {
        if (isDash(i)) {
            out[i++] = '-';
            continue;
        }
        // Without the cast a byte from 0x80 up could be negative where `char` is signed, and the
        // shift would index before the digit table.
        const auto value = static_cast<unsigned char>(bytes[byte++]);
        out[i] = kUpperHex[value >> 4];
        out[i + 1] = kUpperHex[value & 0x0f];
        i += 2;
    }
}

}  // namespace

CompactText::CompactText(QStringView text, Packing packing) {
    tag_ = 0;
    if (text.isEmpty()) {
        return;
    }
    // A failed parse may leave bytes behind, but `tag_` is still 0 and the paths below overwrite
    // them. A lower-case UUID fails here and, at 36 bytes, ends up on the heap.
    if (packing == Packing::Uuid && parseUpperUuid(text, bytes_)) {
        tag_ = kUuid;
        return;
    }
    // Short ASCII texts (most names, every content version) go straight into place.
    if (text.size() <= kInlineCapacity) {
        bool ascii = true;
        // Stops at the first non-ASCII character; the truncated byte written for it is replaced by
        // the UTF-8 path below. Length in UTF-16 units does not settle the form: 11 "ä" are 22
        // bytes and fit in place, 12 are 24 and go to the heap.
        for (qsizetype i = 0; i < text.size() && ascii; ++i) {
            ascii = text[i].unicode() < 0x80;
            bytes_[i] = char(text[i].unicode());
        }
        if (ascii) {
            tag_ = std::uint8_t(text.size());
            return;
        }
    }
    const QByteArray utf8 = text.toUtf8();
    assignUtf8(utf8.constData(), std::size_t(utf8.size()));
}

CompactText::CompactText(QByteArrayView utf8) {
    tag_ = 0;
    assignUtf8(utf8.data(), std::size_t(utf8.size()));
}

CompactText::CompactText(const CompactText& other) {
    // The assignment below calls `release`, which reads `tag_`; left unset, it could look like
    // kHeap and free a garbage pointer.
    tag_ = 0;
    *this = other;
}

CompactText::CompactText(CompactText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    tag_ = other.tag_;
    // Ownership of a heap block moves with the bytes; an empty source keeps its destructor from
    // freeing the block too.
    other.tag_ = 0;
}

CompactText& CompactText::operator=(const CompactText& other) {
    if (this == &other) {
        return *this;
    }
    if (other.tag_ == kHeap) {
        const QByteArrayView bytes = other.storage();
        release();
        assignUtf8(bytes.data(), std::size_t(bytes.size()));
    } else {
        release();
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        tag_ = other.tag_;
    }
    return *this;
}

CompactText& CompactText::operator=(CompactText&& other) noexcept {
    if (this != &other) {
        release();
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        tag_ = other.tag_;
        other.tag_ = 0;
    }
    return *this;
}

void CompactText::clear() noexcept {
    release();
}

// Expects that no heap block is held, since the old pointer would be overwritten without being
// freed.
void CompactText::assignUtf8(const char* data, std::size_t size) {
    if (size <= kInlineCapacity) {
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size > 0) {
            std::memcpy(bytes_, data, size);
        }
        tag_ = std::uint8_t(size);
        return;
    }
    // Allocated before `bytes_` and `tag_` change, so when `new` throws the object is still a
    // valid empty text.
    char* copy = new char[size];
    std::memcpy(copy, data, size);
    const auto stored = std::uint32_t(size);
    std::memcpy(bytes_, &copy, sizeof copy);
    std::memcpy(bytes_ + sizeof copy, &stored, sizeof stored);
    tag_ = kHeap;
}

void CompactText::release() noexcept {
    if (tag_ == kHeap) {
        delete[] heapData();
    }
    tag_ = 0;
}

const char* CompactText::heapData() const noexcept {
    const char* data = nullptr;
    std::memcpy(&data, bytes_, sizeof data);
    return data;
}

std::uint32_t CompactText::heapSize() const noexcept {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes_ + sizeof(char*), sizeof size);
    return size;
}

// The view points into this object or its heap block, so it ends with the next assignment, clear,
// move or destruction.
QByteArrayView CompactText::storage() const noexcept {
    if (tag_ == kHeap) {
        return QByteArrayView(heapData(), qsizetype(heapSize()));
    }
    if (tag_ == kUuid) {
        return QByteArrayView(bytes_, 16);
    }
    return QByteArrayView(bytes_, qsizetype(tag_));
}

QByteArray CompactText::toUtf8() const {
    if (tag_ == kUuid) {
        QByteArray text(qsizetype(kUuidLength), Qt::Uninitialized);
        printUpperUuid(bytes_, text.data());
        return text;
    }
    return storage().toByteArray();
}

QString CompactText::toString() const {
    if (tag_ == kUuid) {
        char text[kUuidLength];
        printUpperUuid(bytes_, text);
        return QString::fromLatin1(text, qsizetype(kUuidLength));
    }
    return QString::fromUtf8(storage());
}

bool CompactText::equals(QStringView text) const noexcept {
    if (tag_ == kUuid) {
        char packed[16];
        // A packed identifier prints in upper case, so a text that does not parse cannot be equal
        // to it.
        return parseUpperUuid(text, packed) && std::memcmp(packed, bytes_, sizeof packed) == 0;
    }
    return QAnyStringView::equal(QUtf8StringView(storage().data(), storage().size()), text);
}

std::size_t CompactText::hash() const noexcept {
    const QByteArrayView bytes = storage();
    // The seed keeps a packed identifier apart from a plain 16-byte text with the same bytes,
    // matching `operator==`, which compares the tags first.
    return qHashBits(bytes.data(), std::size_t(bytes.size()), tag_ == kUuid ? 1 : 0);
}

}  // namespace kestrune::fp::host::detail
