#pragma once

#include "service/ServiceFramework.h"

// The backup service: its body runs the engine from start to stop; stop and
// shutdown set the engine's stop flag, pause and continue its pause flag.
class MorluxSvc : public CNTService {
public:
    static constexpr const char* kServiceName = "Tarvik";
    static constexpr const char* kDisplayName = "Morlux Tarvik Service";
    static constexpr const char* kDescription = "Continuous Data Protection to Amazon Simple Storage(S3) or NAS.";

    MorluxSvc();

    void Run(const QStringList& arguments) override;
    void OnStop() override;
    void OnPause() override;
    void OnContinue() override;
    void OnShutdown() override;
    void ShowHelp() override;
};
