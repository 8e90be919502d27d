// Feeds arbitrary bytes as a tunnel icon the server sends. The application decodes it with QImage and saves
// it as PNG for the desktop entry; neither may crash. A save may fail (libpng refuses images wider than a
// million pixels; the entry then goes without its icon), but what was saved must read back the same size.
#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);  // image format plug-ins are found through it
    QImageReader::setAllocationLimit(64);       // MiB; keeps a decoded bomb within the fuzzer's memory
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const QImage image = QImage::fromData(bytes);
    if (image.isNull()) {
        return 0;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) {
        return 0;
    }
    const QImage again = QImage::fromData(png, "PNG");
    if (again.size() != image.size()) {
        std::abort();
    }
    return 0;
}
