/*
 * Gives a test a temporary folder to use as the file system root, builds paths below it, and reads
 * and writes files byte for byte. QTemporaryDir removes the folder with the object, which must
 * therefore outlive the use of its paths.
 */
#pragma once

#include <QDir>
#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <string>

namespace kestrune::helper::test {

// A throw-away root folder for the helper's paths, with an etc/ inside.
class ScratchRoot {
public:
    ScratchRoot() { QDir(path()).mkpath(QStringLiteral("etc")); }

    QString path() const { return dir_.path(); }
    std::string root() const { return dir_.path().toStdString(); }
    std::string file(const std::string& relative) const { return root() + "/" + relative; }

    static std::string read(const std::string& path) {
        // A file that cannot be opened reads as empty text.
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

private:
    QTemporaryDir dir_;
};

}  // namespace kestrune::helper::test
