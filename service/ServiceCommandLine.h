#pragma once

#include <QString>
#include <QStringList>

// The service program's switches turned into one action with its options.
// A switch is an argument that began with '-' or '/' (removed before it
// gets here); other arguments are ignored, and the last action switch wins.
class CNTServiceCommandLineInfo {
public:
    enum Action {
        RunAsService = 0,
        StartService = 1,
        PauseService = 2,
        ContinueService = 3,
        StopService = 4,
        InstallService = 5,
        UninstallService = 6,
        RunInConsole = 7,
        ShowHelp = 8,
        ShowStatus = 9,
    };

    virtual ~CNTServiceCommandLineInfo() = default;

    virtual void ParseParam(const QString& text, bool isSwitch, bool isLast);

    int action = RunAsService;
    int timeout = 5000;  // milliseconds; -1 waits without limit
    bool silent = false;
    QString serviceCommandLine;
    QString serviceName;
    QString displayName;
    QString description;
    QString userName;
    QString password;
    bool autoStart = false;
};

// Hands each argument to ParseParam: without its leading '-' or '/' and
// marked as a switch when it had one, the last one marked as last.
void parseServiceArguments(CNTServiceCommandLineInfo& info, const QStringList& arguments);
