#pragma once

// The extension's menu entries (caption and verb are the same text), their
// help texts, and its messages ("%s" is the folder's full path).
namespace ctxtext {

inline constexpr const char* kAddVerb = "Add to Tarvik Protection";
inline constexpr const char* kAddHelp = "Add folder to Tarvik protection";
inline constexpr const char* kOptionsVerb = "Tarvik Folders and Options";
inline constexpr const char* kOptionsHelp = "Setup the user options";
inline constexpr const char* kSettingsVerb = "Tarvik Settings";
inline constexpr const char* kSettingsHelp = "Your Tarvik account setiings";
inline constexpr const char* kAboutVerb = "About Tarvik";
inline constexpr const char* kAboutHelp = "About Tarvik.";

inline constexpr const char* kAlreadyProtected = "Folder \"%s\"  is already under Tarvik protection.";
inline constexpr const char* kAdded = "Folder\" %s\" is added to Tarvik protection.";
inline constexpr const char* kAddFailed = "Failed to add \"%s\" to Tarvik protection.";

inline constexpr const char* kMessageTitle = "Tarvik";
inline constexpr const char* kLogName = "MorlexCtx.log";

inline constexpr const char* kSetupProgram = "MorluxSetup";
inline constexpr const char* kOptionsProgram = "MorluxOptions";
inline constexpr const char* kHostProgram = "MorluxCtxMenuHost";

}  // namespace ctxtext
