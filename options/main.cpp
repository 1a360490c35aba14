#include "foundation/ServiceLog.h"
#include "options/CMorluxOptionsApp.h"
#include "options/OptionsTexts.h"
#include "platform/MachineRoot.h"
#include "setup/RootElevation.h"

#include <QApplication>

#include <unistd.h>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    application.setApplicationName(QString::fromLatin1(optionstext::kProgramName));
    if (::geteuid() != 0)
        return rootelevation::rerunAsRoot(QCoreApplication::applicationFilePath());
    if (!platform::acceptMachineRoot("MorluxOptions"))
        return 1;
    ServiceLog::instance(QStringLiteral("MorluxOptions"));
    CMorluxOptionsApp app;
    return app.run();
}
