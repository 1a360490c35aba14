#pragma once

// The setup program's own texts, used as they stand. Message numbers are
// those of its string table.
namespace setuptext {
inline constexpr const char* kProgramName = "MorluxSetup";
inline constexpr const char* kCaption = "Morlux Tarvik Settings";

inline constexpr const char* kNasRadio = "Store Data to a NAS Server";
inline constexpr const char* kS3Radio = "Store Data to Amazon S3 (Simple Storage Service)";
inline constexpr const char* kAccountGroup = "Account Access Information";
inline constexpr const char* kRegister = "Register for S3 at:";
inline constexpr const char* kNasExample = "( Example: \\\\server\\share )";
inline constexpr const char* kSignUpAddress = "https://aws.amazon.com/s3/";
inline constexpr const char* kTest = "Test";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kCancel = "Cancel";

// Labels by store type (130 to 135).
inline constexpr const char* kS3User = "AWS Access Key";
inline constexpr const char* kS3Secret = "AWS Secret Key";
inline constexpr const char* kS3Host = "AWS Host";
inline constexpr const char* kNasUser = "NAS User Name";
inline constexpr const char* kNasPassword = "Password";
inline constexpr const char* kNasPath = "NAS Network Path";

inline constexpr const char* kTestFailed =  // 136
    "Test failed! The Account Settings are invalid. Make sure your account access information is correct!";
inline constexpr const char* kTestPassed = "Test passed! The Account Settings are valid.";  // 137
inline constexpr const char* kNotRestored =  // 140
    "Your Tarvik metadata is not restored from your account. Please try again later.";
inline constexpr const char* kRecoverQuestion =  // 142
    "Tarvik detected that this computer has protected data on server, would you like to recover the protected "
    "data? \n\n WARNING: If you don't recover the data now, the metadata will be overwritten and data will become "
    "unrecoverable!";
inline constexpr const char* kSaved =  // 143
    "Setup information saved successfully! If you have not added folders to protection, you need \r\n\r\nto add "
    "folders to protection by right clicking a folder and select \"Add to Tarvik protection\" or\r\n\r\n right "
    "clicking on Tarvik icon in the system tray and bring up options dialog to add folders.";
// 143 when the options database already protects folders (recovered ones):
// the advice to add folders is left out.
inline constexpr const char* kSavedWithFolders =
    "Setup information saved successfully! The folders protected before stay protected.";
inline constexpr const char* kNotSynchronised =  // 144
    "Failed to synchronize local file system with metadata database, the settings will not be saved.";

// OK with another store than the one in use, while that one holds versions.
inline constexpr const char* kLeaveStoreQuestion =
    "These settings point to another store than the one Tarvik uses now, which holds backed-up versions of this "
    "computer's files. With the new store those versions cannot be restored; they become reachable again only by "
    "setting the current store back. Do you want to use the new store?";
// A NAS path that is not a mount point of its own is a folder on this
// computer's disk; %1 is the folder. No is the default; the hint stands under
// the question.
inline constexpr const char* kLocalFolderQuestion =
    "%1 is not a mount point of its own: it is a folder on this computer's own disk. Do you want to keep the "
    "backups in this folder on this computer's own disk?";
inline constexpr const char* kLocalFolderHint =
    "Backups kept on the disk of the files they protect are lost with that disk. Answer No to use a share: mount "
    "it at this folder first, or type its location (smb://server/share/folder).";
// What a store that never answered is told.
inline constexpr const char* kNoAnswer = "The store did not answer within %1 seconds.";
inline constexpr const char* kOptionsNotMade = "The options database could not be made: ";
inline constexpr const char* kShowPhrase = "Show";

// The progress window of the recovery download.
inline constexpr const char* kProgressTitle = "Recover Tarvik metadata";
inline constexpr const char* kProgressLine = "Restoring metadata databases...";
inline constexpr const char* kProgressCancelled = "Metadata restore cancelled, settings will not be saved!";

// A failed registry write: nothing the user saw as saved may be half there.
inline constexpr const char* kNotWritten =
    "The settings could not be written to this computer's settings store, so the setup is not complete. Please "
    "try again.";

// The data pass phrase of the installation.
inline constexpr const char* kPhraseTitle = "Tarvik Data Pass Phrase";
inline constexpr const char* kPhraseNotice =
    "Your backed-up data is encrypted with this pass phrase. Keep this to restore on another machine: without it "
    "the data in the store cannot be read anywhere else.";
inline constexpr const char* kPhraseCopy = "Copy";
inline constexpr const char* kPhraseCopied = "Copied";
inline constexpr const char* kPhraseQuestion =
    "The protected data of this account is encrypted with the pass phrase of the computer that stored it. Type "
    "that pass phrase to recover the data.";
inline constexpr const char* kPhraseLabel = "Pass Phrase";
inline constexpr const char* kPhraseWrong =
    "This pass phrase does not decrypt the protected data of this account. Check it and type it again.";
inline constexpr const char* kPhraseUnchecked =
    "The protected data could not be read from the store to check the pass phrase. Please try again later.";
}  // namespace setuptext
