#pragma once

#include "shellkit/ContextMenuExtension.h"

// The host's site. Shown: dialogs are run modally as the file manager's own
// would be. Printed (for scripts and tests): what each dialog says goes to
// the output as "dialog<TAB>title<TAB>text" and the dialog is not shown.
class DialogSite : public platform::IContextMenuSite {
public:
    explicit DialogSite(bool printed) : printed_(printed) {}

    platform::WindowHandle ownerWindow() override { return 0; }
    int runModal(QDialog& dialog) override;

private:
    bool printed_;
};
