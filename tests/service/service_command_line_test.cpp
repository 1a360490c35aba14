/*
 * Tests the service's command line on two levels. The parser, the error texts and the unit text
 * are called directly in the test process, while help, failures, install and remove go through
 * runSvc, which runs the real program on a temporary machine root. The install tests first write
 * the SERVICE_MANAGER setting into that root to choose the systemd or the pidfile form, then look
 * at the files and registry keys the program left there.
 */
#include "platform/SystemdUnit.h"
#include "service/ServiceCommandLine.h"
#include "service/ServiceMessages.h"
#include "tests/service/ServiceTestSupport.h"
#include "tests/support/LoopVolume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace servicetest;

namespace {

// Each call starts from a new info object, so a value that no switch set shows its default.
CNTServiceCommandLineInfo parse(const QStringList& arguments)
{
    CNTServiceCommandLineInfo info;
    parseServiceArguments(info, arguments);
    return info;
}

// An absolute path as systemd sees it; the tests pass it through root.path() to stay inside the
// temporary root.
const QString kUnitPath = "/etc/systemd/system/tarvik.service";

}  // namespace

TEST(ServiceCommandLine, SwitchesBecomeOneActionWithItsOptions)
{
    struct Case {
        QStringList arguments;
        int action;
        int timeout;
    };
    // Names match in any case after '-' or '/'. A time-out that is not a number gives 0, while
    // "-T:" with nothing behind it keeps the default 5000, and -1 is passed on unchanged.
    const QList<Case> cases{
        {{}, CNTServiceCommandLineInfo::RunAsService, 5000},
        {{"-INSTALL"}, CNTServiceCommandLineInfo::InstallService, 5000},
        {{"install"}, CNTServiceCommandLineInfo::RunAsService, 5000},  // no '-' or '/': ignored
        {{"/start", "/T:10000"}, CNTServiceCommandLineInfo::StartService, 10000},
        {{"/stop", "/T:-1"}, CNTServiceCommandLineInfo::StopService, -1},
        {{"-pause", "-T:abc"}, CNTServiceCommandLineInfo::PauseService, 0},
        {{"-continue", "-T:"}, CNTServiceCommandLineInfo::ContinueService, 5000},
        {{"-install", "-start"}, CNTServiceCommandLineInfo::StartService, 5000},  // the last action wins
        {{"-remove"}, CNTServiceCommandLineInfo::UninstallService, 5000},
        {{"-Uninstall"}, CNTServiceCommandLineInfo::UninstallService, 5000},
        {{"/console"}, CNTServiceCommandLineInfo::RunInConsole, 5000},
        {{"-?"}, CNTServiceCommandLineInfo::ShowHelp, 5000},
        {{"-help"}, CNTServiceCommandLineInfo::ShowHelp, 5000},
        {{"-status"}, CNTServiceCommandLineInfo::ShowStatus, 5000},
    };
    for (const Case& c : cases) {
        const CNTServiceCommandLineInfo info = parse(c.arguments);
        EXPECT_EQ(info.action, c.action) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(info.timeout, c.timeout) << c.arguments.join(' ').toStdString();
    }
    // The value of /scl: is all of the argument after the colon, so it may hold a space and even
    // something that looks like a switch.
    const CNTServiceCommandLineInfo info = parse({"-install", "/scl:-x Y", "-silent", "-AUTO", "-SN:n", "-SDN:dn"});
    EXPECT_EQ(info.serviceCommandLine, "-x Y");  // the value keeps its case
    EXPECT_TRUE(info.silent);
    EXPECT_TRUE(info.autoStart);
    EXPECT_EQ(info.serviceName, "n");
    EXPECT_EQ(info.displayName, "dn");
}

TEST(ServiceCommandLine, MessagesCarryTheErrorAndExitCodesAreNeverZeroOnFailure)
{
    // The text is the action's message, then the number, then the reason. Known errors have a
    // fixed reason; in the third case the caller's own text, "denied", takes its place.
    EXPECT_EQ(formatError(MsgStartAction, serviceerror::kDoesNotExist),
              "Failed to start the service, Error:1060, The service is not installed.");
    EXPECT_EQ(formatError(MsgUninstallWaitForStop, serviceerror::kTimeout),
              "CNTService::Uninstall, Failed call to WaitForStop, Error:1460, The time-out expired.");
    EXPECT_EQ(formatError(MsgInstallCreate, serviceerror::kManagerCommandFailed, "denied"),
              "CNTService::Install, Failed call to CreateService, Error:1079, denied");
    // A process exit code keeps only eight bits: 1060 = 4 * 256 + 36 gives 36. Multiples of 256
    // such as 1280 would come out as 0 and look like success, so they become 1.
    for (const auto& [error, code] : QList<std::pair<int, int>>{{0, 0}, {5, 5}, {1060, 36}, {1280, 1}, {256, 1}})
        EXPECT_EQ(exitCodeOf(error), code) << error;
}

TEST(ServiceCommandLine, HelpPrintsTheUsage)
{
    TempMachineRoot root;
    for (const QString help : {"-help", "-?"}) {
        const SvcRun run = runSvc(root, {help});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "Morlux Tarvik Service \nUsage: MorluxSvc [ -install | -uninstall | -remove | -start | "
                           "-pause | -continue | -stop | -help | -? ]\n");
    }
}

// Every failure ends with a non-zero code and says why on standard error.
TEST(ServiceCommandLine, FailuresExitNonZeroWithTheirMessage)
{
    TempMachineRoot root;
    struct Case {
        QStringList arguments;
        QByteArray message;
    };
    // Nothing is installed in a new root, so each action meets error 1060. Without arguments the
    // program tries to run as a service and fails for a different reason.
    const QList<Case> cases{
        {{}, "not started by a service manager"},
        {{"-start"}, "Failed to start the service, Error:1060"},
        {{"-stop"}, "Failed to stop the service, Error:1060"},
        {{"-pause"}, "Failed to pause the service, Error:1060"},
        {{"-continue"}, "Failed to continue the service, Error:1060"},
        {{"-remove"}, "CNTService::Uninstall, Failed call to OpenService, Error:1060"},
        {{"-status"}, "1060, The service is not installed."},
    };
    for (const Case& c : cases) {
        const SvcRun run = runSvc(root, c.arguments);
        EXPECT_NE(run.exitCode, 0) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(c.message)) << run.err.toStdString();
    }
    // -silent keeps the text back but not the code.
    const SvcRun silent = runSvc(root, {"-start", "-silent"});
    EXPECT_NE(silent.exitCode, 0);
    EXPECT_TRUE(silent.err.isEmpty()) << silent.err.toStdString();
}

TEST(ServiceCommandLine, PasswordOnTheCommandLineIsRefusedAndNothingIsInstalled)
{
    TempMachineRoot root;
    const SvcRun run = runSvc(root, {"-install", "-U:backup", "-P:secret"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_TRUE(run.err.contains("passwords are not taken on the command line")) << run.err.toStdString();
    // The refusal must not repeat the password, because standard error may be kept in a log.
    EXPECT_FALSE(run.err.contains("secret"));
    // No service manager is chosen here, so both the init script and the systemd unit are looked
    // for.
    EXPECT_FALSE(QFile::exists(root.path("/etc/init.d/tarvik")));
    EXPECT_FALSE(QFile::exists(root.path(kUnitPath)));
}

TEST(ServiceCommandLine, InstallFailureIsReportedUnlessSilent)
{
    TempMachineRoot root;
    // The pidfile form needs /etc/init.d as a folder. A plain file at that path makes the install
    // fail even for root, which permission bits alone would not do.
    writeSetting("SERVICE_MANAGER", "pidfile");
    // A file where the init scripts' folder belongs.
    writeFileBytes(root.path("/etc/init.d"), "not a folder");
    const SvcRun loud = runSvc(root, {"-install"});
    EXPECT_NE(loud.exitCode, 0);
    EXPECT_TRUE(loud.err.contains("CNTService::Install, Failed call to CreateService, Error:")) << loud.err.toStdString();
    const SvcRun silent = runSvc(root, {"-install", "-silent"});
    EXPECT_NE(silent.exitCode, 0);
    EXPECT_TRUE(silent.err.isEmpty());
    // A failed install must not leave the service's registry key behind, or the service would look
    // installed.
    EXPECT_FALSE(keyExists("SYSTEM\\CurrentControlSet\\Services\\Tarvik"));
}

TEST(ServiceUnit, ExecStartQuotesThePathAndEscapesSpecifiersAndVariables)
{
    platform::ServiceUnit unit;
    unit.description = "Morlux Tarvik Service";
    // In ExecStart systemd reads % as a specifier and $ as a variable, so both are doubled. Quotes
    // and backslashes get a backslash in front, and each argument is quoted on its own, so the
    // space in "my dir" does not split the path.
    unit.command = {"/opt/my dir/100%/Morlux$Svc", "-x", "say \"hi\"\\"};
    // Specifiers are expanded in Environment lines too, so %b has to be written as %%b.
    unit.environment = {{"MORLUX_ROOT", "/srv/a %b"}};
    unit.stopTimeoutSeconds = 90;
    const std::string text = platform::serviceUnitText(unit);
    EXPECT_NE(text.find("ExecStart=\"/opt/my dir/100%%/Morlux$$Svc\" \"-x\" \"say \\\"hi\\\"\\\\\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Environment=\"MORLUX_ROOT=/srv/a %%b\"\n"), std::string::npos) << text;
    // Type=notify makes systemd wait for the service's own ready message. The 90 comes from
    // stopTimeoutSeconds above.
    for (const char* line : {"Type=notify\n", "Restart=on-failure\n", "KillMode=mixed\n", "TimeoutStopSec=90\n",
                             "WantedBy=multi-user.target\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The systemd form, written into a machine root of its own: the unit passes
// systemd's own check, "systemctl --root enable" links it, and uninstall
// takes both away again.
TEST(ServiceUnit, InstallWritesAVerifiedUnitThatIsEnabledAndUninstallRemovesIt)
{
    if (QStandardPaths::findExecutable("systemctl").isEmpty())
        GTEST_SKIP() << "needs systemctl (Debian package systemd)";
    TempMachineRoot root;
    writeSetting("SERVICE_MANAGER", "systemd");
    // The /SCL text is split into separate arguments for the unit: "--tag 50%" ends up as "--tag"
    // and "50%%".
    const SvcRun install = runSvc(root, {"-install", "/SCL:--tag 50%"});
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();
    const QByteArray unit = readFileBytes(root.path(kUnitPath));
    // The unit names the program by its resolved path, so the expected text has to be resolved in
    // the same way.
    const QString program = QFileInfo(MORLUX_SVC_PATH).canonicalFilePath();
    EXPECT_TRUE(unit.contains(("ExecStart=\"" + program + "\" \"--tag\" \"50%%\"\n").toUtf8())) << unit.toStdString();
    // The root is written into the unit because a service started by systemd does not inherit the
    // installer's environment.
    EXPECT_TRUE(unit.contains(("Environment=\"MORLUX_ROOT=" + root.path() + "\"").toUtf8()));
    const QString wants = root.path("/etc/systemd/system/multi-user.target.wants/tarvik.service");
    EXPECT_TRUE(QFileInfo(wants).isSymLink()) << "systemctl --root enable made no link";
    EXPECT_TRUE(QFileInfo(wants).symLinkTarget().endsWith("/etc/systemd/system/tarvik.service"));

    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty()) {
        ADD_FAILURE() << "systemd-analyze missing although systemctl is there";
    } else {
        QString output;
        const bool verified = runCommand("systemd-analyze", {"verify", root.path(kUnitPath)}, &output);
        EXPECT_TRUE(verified) << output.toStdString();
        // The check can succeed and still print warnings, also about other units, so the output is
        // searched for this unit's name.
        EXPECT_FALSE(output.contains("tarvik.service:")) << output.toStdString();
    }

    const SvcRun remove = runSvc(root, {"-remove"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err.toStdString();
    EXPECT_FALSE(QFile::exists(root.path(kUnitPath)));
    // Tested as a link and not with exists(), which follows links and would report a dangling one
    // as gone.
    EXPECT_FALSE(QFileInfo(wants).isSymLink());
    EXPECT_FALSE(keyExists("SYSTEM\\CurrentControlSet\\Services\\Tarvik"));
}

// Install writes the tray's autostart entry for the desktop session and
// starts no program with windows itself, not even on a first installation.
TEST(ServiceInstall, AddsTheTrayAutostartEntryAndStartsNoProgram)
{
    TempMachineRoot root;
    writeSetting("SERVICE_MANAGER", "pidfile");
    // The service as installed, beside the tray and setup programs.
    QTemporaryDir tree;
    // The service is run from a copy in its own tree, because the autostart entry must point to
    // the tray program beside the running service.
    const QString bin = tree.path() + "/usr/bin";
    QDir().mkpath(bin);
    const QString copy = bin + "/MorluxSvc";
    ASSERT_TRUE(QFile::copy(MORLUX_SVC_PATH, copy));
    QFile::setPermissions(copy, QFile::permissions(MORLUX_SVC_PATH));
    const QString marker = tree.path() + "/setup-started";
    for (const char* program : {"MorluxSetup", "MorluxTray"}) {
        // Both neighbours are scripts that create the marker when run, so a start of either one
        // leaves a trace.
        writeFileBytes(bin + '/' + program, ("#!/bin/sh\ntouch '" + marker + "'\n").toUtf8());
        // Without the execute bit a forbidden start would simply fail, and the test would pass
        // without noticing it.
        QFile::setPermissions(bin + '/' + program, QFile::permissions(MORLUX_SVC_PATH));
    }

    const SvcRun install = runSvc(root, {"-install"}, {}, copy);
    ASSERT_EQ(install.exitCode, 0) << install.err.toStdString();
    const QByteArray entry = readFileBytes(root.path("/etc/xdg/autostart/morlux-tarvik-tray.desktop"));
    EXPECT_TRUE(entry.contains(("Exec=\"" + bin + "/MorluxTray\" /5096318").toUtf8())) << entry.toStdString();
    RegistryKey run;
    // The tray is also recorded as a value under the Run key, beside the desktop entry.
    ASSERT_EQ(run.open(QString::fromLatin1(settings::kRunKey), KeyRead), 0);
    EXPECT_TRUE(run.readValue(settings::kTrayRunValue).isText());
    // A program started in the background needs a moment to create the marker; looking at once
    // could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(QFile::exists(marker)) << "install started the setup program";
    EXPECT_EQ(runSvc(root, {"-remove"}, {}, copy).exitCode, 0);
}
