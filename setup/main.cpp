#include "foundation/ServiceLog.h"
#include "platform/MachineRoot.h"
#include "setup/CMorluxSetupApp.h"
#include "setup/RootElevation.h"
#include "setup/SetupTexts.h"
#include "setup/SingleInstance.h"

#include <QApplication>

#include <unistd.h>

namespace {

// "--machine-root <path>": the machine root, for a run started through
// pkexec, which passes no environment of the caller's.
void takeMachineRoot(QStringList arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--machine-root"));
    if (at >= 0 && at + 1 < arguments.size())
        qputenv("MORLUX_ROOT", arguments.at(at + 1).toLocal8Bit());
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setApplicationName(QString::fromLatin1(setuptext::kProgramName));
    takeMachineRoot(QCoreApplication::arguments());
    if (::geteuid() != 0) {
        // A second start of the user's ends here, before any password is asked.
        SingleInstance instance;
        if (!instance.acquire(QString::fromLatin1(CWinAppEx::kSetupInstanceId)))
            return 0;
        QStringList direct;
        const QString root = qEnvironmentVariable("MORLUX_ROOT");
        if (!root.isEmpty())
            direct << QStringLiteral("--machine-root") << root;
        return rootelevation::rerunAsRoot(QCoreApplication::applicationFilePath(),
                                          QStringLiteral(MORLUX_SETUP_POLKIT_ACTION), direct, &instance);
    }
    if (!platform::acceptMachineRoot("MorluxSetup"))
        return 1;
    ServiceLog::instance();
    CMorluxSetupApp app;
    app.FollowElevatingParent(STDIN_FILENO);
    return app.run();
}
