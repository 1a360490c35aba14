#pragma once

// The options program's own texts, used as they stand.
namespace optionstext {
inline constexpr const char* kProgramName = "MorluxOptions";
inline constexpr const char* kOk = "&OK";
inline constexpr const char* kCancel = "Cancel";
inline constexpr const char* kNotSetUp =
    "Morlux Tarvik does not have a completed setup, Please go to settings page to complete the setup first.";
inline constexpr const char* kCaption = "Morlux Tarvik Options";
inline constexpr const char* kSubFolders =
    "Some selected folders are sub folders of other selected folders, the sub folders will be removed.";
inline constexpr const char* kNotSaved = "The  changes are not saved, please correct the errors and try again!";
inline constexpr const char* kTypeExcluded = "File type  \" %1\"   is already excluded.";
inline constexpr const char* kZeroVersions =
    "Tarvik will remove all backed up files if max version is set to zero.\n Are you sure you want to remove all "
    "backed up files?";
// A page whose list could not be read stays read-only: saving it would
// rewrite its table from an incomplete list.
inline constexpr const char* kListNotLoaded =
    "This list could not be read from the options database, so it cannot be changed now. Close the options and try "
    "again later.";
inline constexpr const char* kLimitsNotWritten = "The limits could not be written to the settings (error %1).";
// What follows the "not saved" message: whether anything was written, and why not.
inline constexpr const char* kNothingSaved = "Nothing was saved.";
inline constexpr const char* kOnlyLimitsSaved =
    "The limits were saved, but the folders and file types were not (the limits could not be set back).";
inline constexpr const char* kSubFoldersDeclined = "The question about sub folders was cancelled.";
inline constexpr const char* kZeroVersionsDeclined = "Max versions 0 was not confirmed.";
inline constexpr const char* kDatabaseNotOpened = "The options database could not be opened.";
inline constexpr const char* kDatabaseNotWritten =
    "The options database could not be written; another program may be using it. Try again in a moment.";
inline constexpr const char* kFolderNotOpened = "The folder %1 cannot be opened.";
// A limit stored outside what the page offers is shown at the nearest bound
// and kept as it is unless the field is changed.
inline constexpr const char* kLimitOutOfRange =
    "The stored value %1 is outside %2 to %3; it is kept unless you change this field.";
inline constexpr const char* kLimitRange = "From %1 to %2.";
// Why the folder chooser does not take a folder, and why "Add Folder" added nothing.
inline constexpr const char* kFolderRefused = "This folder cannot be added:";
inline constexpr const char* kNotOnLocalDrive = "%1 is not on a local fixed or removable drive.";
inline constexpr const char* kProtectedAlready = "%1 is protected already.";
inline constexpr const char* kInsideProtected = "%1 is inside the protected folder %2.";
inline constexpr const char* kCannotOpen = "%1 cannot be opened.";
inline constexpr const char* kNothingAdded = "Nothing was added: the volume of %1 could not be identified.";
inline constexpr const char* kChooserTitle = "Select folders for Tarvik protection";
}  // namespace optionstext
