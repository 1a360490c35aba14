#pragma once

#include "setup/CWinAppEx.h"

// The setup program: one instance per user; runs the setup dialog and,
// however it closed, starts the tray program.
class CMorluxSetupApp : public CWinAppEx {
    Q_OBJECT
public:
    // Runs the whole program and returns false, so that it ends afterwards.
    bool InitInstance() override;
};
