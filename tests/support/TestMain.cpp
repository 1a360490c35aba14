#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Programs started for the desktop's user go to the user a test names,
    // not to whoever ran the tests through sudo or pkexec.
    qunsetenv("PKEXEC_UID");
    qunsetenv("SUDO_UID");
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
