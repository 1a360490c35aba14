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
inline constexpr const char* kChooserTitle = "Select folders for Tarvik protection";
}  // namespace optionstext
