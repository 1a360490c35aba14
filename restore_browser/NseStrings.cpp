/*
 * Maps the browser's string ids to the English texts of its messages and buttons, through one
 * table that lives as long as the process. The texts come back exactly as written: nothing here
 * fills in %s or %d or interprets an ampersand, so that is left to the code that shows them.
 */
#include "restore_browser/NseStrings.h"

#include <QHash>

QString nseString(int id)
{
    // Built on the first call. C++ runs this initialiser once even when several threads arrive
    // together, and the const table is only read afterwards, so no lock is needed.
    static const QHash<int, QString> table = {
        {IDS_RESTORE_FILES, QStringLiteral("Restore Files")},
        {IDS_OVERWRITE_QUESTION, QStringLiteral("File %s already exists,\n\n do you want  to overwrite it?")},
        {IDS_RESTORE_FAILED_RETRY, QStringLiteral("Failed to restore the file from server, please try again later.")},
        {IDS_FILE_AT_FOLDER_PATH,
         QStringLiteral("%s\n\n Already exists and is a  file, Tarvik cannot overwrite a file with folder, please "
                        "rename the file and try again.")},
        {IDS_CREATE_FOLDER_FAILED, QStringLiteral("Failed to create folder %s")},
        {IDS_FOLDER_AT_FILE_PATH,
         QStringLiteral("%s\n\n Already exists and is a folder, Tarvik cannot overwrite a folder with a file.")},
        {IDS_ERROR_CAPTION, QStringLiteral("Error!")},
        {IDS_RESTORE_REPORT,
         QStringLiteral("Restore completed with %d error(s), would you like to view the list failed files?")},
        {IDS_ADMIN_REQUIRED, QStringLiteral("Administrator privilege  is required for the operation.")},
        {IDS_BUTTON_OK, QStringLiteral("&Ok")},
        {IDS_BUTTON_CANCEL, QStringLiteral("&Cancel")},
        {IDS_BUTTON_ABORT, QStringLiteral("&Abort")},
        {IDS_BUTTON_RETRY, QStringLiteral("&Retry")},
        {IDS_BUTTON_IGNORE, QStringLiteral("&Ignore")},
        {IDS_BUTTON_IGNORE_ALL, QStringLiteral("Ignore &all")},
        {IDS_BUTTON_YES, QStringLiteral("&Yes")},
        {IDS_BUTTON_YES_ALL, QStringLiteral("Yes to &all")},
        {IDS_BUTTON_NO, QStringLiteral("&No")},
        {IDS_BUTTON_NO_ALL, QStringLiteral("No to a&ll")},
        {IDS_BUTTON_CONTINUE, QStringLiteral("&Continue")},
        {IDS_BUTTON_SKIP, QStringLiteral("&Skip")},
        {IDS_BUTTON_SKIP_ALL, QStringLiteral("Skip &all")},
        {IDS_BUTTON_HELP, QStringLiteral("&Help")},
        {IDS_DONT_DISPLAY_AGAIN, QStringLiteral("Don't display this &message again.")},
    };
    // An id without an entry gives a null QString rather than an error, so a new id shows up as
    // empty text until it has its line in the table.
    return table.value(id);
}
