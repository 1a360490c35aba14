#include <QApplication>
#include <gtest/gtest.h>

// The test programs of the window programs: a QApplication on the offscreen
// platform unless the test run names another.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Programs started for the desktop's user go to the user a test names,
    // not to whoever ran the tests through sudo or pkexec.
    qunsetenv("PKEXEC_UID");
    qunsetenv("SUDO_UID");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
