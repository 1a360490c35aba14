#pragma once

#include "setup/CWinAppEx.h"

// The options program: one instance per user; with the options database of
// the configured store it runs the options sheet, without one it says that
// the setup is not finished.
class CMorluxOptionsApp : public CWinAppEx {
    Q_OBJECT
public:
    // Runs the whole program and returns false, so that it ends afterwards.
    bool InitInstance() override;
};

// True when the options database of the configured store exists and opens
// (an empty dynamic_file table is seeded on the way). It is never created.
bool isOptionsDbReady();
