/*
 * Describes the drive's top folder from nothing but the name given at construction, so no answer
 * needs a lookup.
 */
#include "KestruneFileProvider/RootItem.h"

namespace kestrune {

RootItem::RootItem(QString name) : name_(std::move(name)) {}

fp::ItemIdentifier RootItem::itemIdentifier() const {
    return fp::kRootContainerItemIdentifier;
}
fp::ItemIdentifier RootItem::parentItemIdentifier() const {
    // The root names itself as parent, so a walk upwards has to stop at this identifier.
    return fp::kRootContainerItemIdentifier;
}
QString RootItem::filename() const {
    return name_;
}
fp::ContentType RootItem::contentType() const {
    return fp::ContentType::folder();
}
fp::Capabilities RootItem::capabilities() const {
    return fp::kAllowsReading;
}
fp::FileSystemFlags RootItem::fileSystemFlags() const {
    return fp::kUserExecutable | fp::kUserReadable;
}
fp::ItemVersion RootItem::itemVersion() const {
    // Only the second part follows the name.
    return fp::ItemVersion{QByteArrayLiteral("root"), name_.toUtf8()};
}

}  // namespace kestrune
