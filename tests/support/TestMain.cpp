// Test entry: a Qt application on the main thread (coroutines and sockets need its loop), the test CA
// trusted through the same start-up hook as the real executables, then GoogleTest.
#include "platform/tls/ExtraCa.h"

#ifdef KESTRUNE_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

#include <gtest/gtest.h>

int main(int argc, char** argv) {
#ifdef KESTRUNE_TEST_GUI
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
#endif
    TestApplication app(argc, argv);
    kestrune::tls::installExtraCaFromEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
