#pragma once

#include "shellkit/ContextMenuExtension.h"

#include <QMessageBox>

// The folder context-menu extension. On folders it offers to add the folder
// to the protected set (a row the service picks up on its next pass) and the
// options program; on the restore browser's root the options and setup
// programs and the About box. It keeps no state between commands, sends
// nothing to the service and never throws into its host.
class CMorluxCtxMenuExt : public CContextMenuExtension {
public:
    static constexpr platform::Guid kClassId{0xC71D0E42, 0x8B5F, 0x4A63, {0xB1, 0xD9, 0x6E, 0x24, 0xF0, 0xA8, 0xC3, 0x57}};
    // The restore browser's root folder class.
    static constexpr platform::Guid kBrowserRootClassId{
        0x4E2B7C10, 0x5A3D, 0x4F81, {0x9C, 0x26, 0x3D, 0x8B, 0x1E, 0x07, 0xA5, 0xF4}};
    static constexpr const char* kProgId = "MorluxCtxMenuExt.ContextMenuExtension";
    static constexpr const char* kRuntimeClassName = "CMorluxCtxMenuExt";

    CMorluxCtxMenuExt();

    bool RunMenuCommand(const platform::Menu::Entry& item) override;
    void BuildMenu(platform::Menu& menu) override;
    void DescribeRegistration(ContextMenuRegistration& registration) override;
    platform::Guid GetClassId() override { return kClassId; }

private:
    void addToProtection();
    // A program that cannot be started is told with the entry's caption.
    void launchProgram(const char* program, const QString& verb);
    void showAbout();
    void showMessage(const char* text, const QString& folder, QMessageBox::Icon icon);
    void showText(const QString& message, QMessageBox::Icon icon);
};
