/*
 * Decides whether the options sheet may run: a second instance ends at once, a database that is
 * not ready brings an error box, and otherwise the sheet runs until it is closed.
 */
#include "options/CMorluxOptionsApp.h"

#include "catalog/DbConnection.h"
#include "catalog/OptionsDatabase.h"
#include "foundation/MorluxException.h"
#include "foundation/Settings.h"
#include "options/MorluxOptionsDlg.h"
#include "options/OptionsMessages.h"
#include "options/OptionsTexts.h"

#include <QFileInfo>

bool isOptionsDbReady()
{
    // A MorluxException counts as not ready, so the user gets the message box.
    try {
        if (!QFileInfo(optionsDbPath()).isFile())
            return false;
        DbConnection db;
        return openOptionsDb(db, true);
    } catch (const MorluxException&) {
        return false;
    }
}

bool CMorluxOptionsApp::InitInstance()
{
    if (!CheckSingleInstance(QString::fromLatin1(kOptionsInstanceId)))
        return false;
    if (!isOptionsDbReady()) {
        optionsmessages::show(nullptr, QMessageBox::Critical, tr(optionstext::kNotSetUp));
        return false;
    }
    MorluxOptionsDlg sheet;
    setMainWindow(&sheet);
    sheet.exec();
    return false;
}
