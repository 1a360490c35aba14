#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>

class IStore;
class QWidget;
struct StoreInfo;
struct StoreSettings;

// What the saving of the setup asks of the person at the dialog.
class ISetupQuestions {
public:
    enum class Answer { Yes, No, Cancel };
    virtual ~ISetupQuestions() = default;
    // A failure that stops the setup, and why (empty when nothing more is
    // known).
    virtual void showError(const QString& text, const QString& detail) = 0;
    // Whether to recover the protected data found in the store.
    virtual Answer askRecover() = 0;
    // Whether to leave the store in use, whose versions are then out of reach.
    virtual bool askLeaveStore() = 0;
    // Whether to keep the backups in this folder on the computer's own disk
    // (a path that is not a mount point of its own); No is the default.
    virtual bool askLocalFolder(const QString& folder) = 0;
    // The pass phrase of the store's data; nothing when the user gave up.
    // After a wrong answer, that answer stands in the field again.
    virtual std::optional<QString> askPassPhrase(const std::optional<QString>& wrongAnswer) = 0;
};

// The OK button's work: test the account, choose the store id (recovering
// the catalog databases from the store when this account's data is there)
// and save the settings. The store id is written only at the end of a
// successful road, the settings only after it, so the service never runs
// against a half-recovered catalog. Every failure is shown and returns false.
class SetupSaver {
public:
    SetupSaver(ISetupQuestions& questions, QWidget* progressOwner);

    bool confirmSetup(const StoreSettings& settings);
    // This save gave the installation its first store id, and with it a new
    // pass phrase of its own.
    bool madeNewPassPhrase() const { return madeNewPassPhrase_; }
    // The options database of the saved store protects folders already.
    bool protectsFolders() const { return protectsFolders_; }

    // A recovered catalog copy's content objects, smallest first (at most
    // `limit`): what a pass phrase is checked against. Database copies are
    // stored unencrypted and are left out.
    static QStringList encryptedObjectsOf(const QString& catalogFile, int limit);

private:
    enum class PhraseCheck { Decrypts, Wrong, Unreadable };
    struct PhraseChoice {
        bool chosen = false;
        bool unreadable = false;
        QString phrase;  // empty: nothing to check it against
    };

    bool chooseStoreIdFromStore(const StoreSettings& settings, IStore& store);
    bool fetchStoreInfo(IStore& store, StoreInfo& info, const QString& accountKey);
    QString existingStoreId(const StoreSettings& settings);
    bool recover(const StoreSettings& settings, IStore& store, const StoreInfo& info);
    // Each downloads into copyPath, in the recovery folder, unless root's
    // own database is at the final path already.
    bool restoreCatalogDb(IStore& store, int64_t total, const QString& objectName, const QString& catalogPath,
                          const QString& copyPath);
    bool restoreOptionsDb(IStore& store, const QString& objectName, const QString& optionsPath,
                          const QString& copyPath);
    PhraseChoice choosePassPhrase(IStore& store, const QString& storeId, const QString& catalogCopy);
    PhraseCheck check(IStore& store, const QString& storeId, const QString& phrase, const QStringList& objects);
    bool writeId(const QString& id);
    bool mayLeaveCurrentStore(const StoreSettings& settings);
    // The options database of the chosen store, made as the service makes
    // it, so the options program opens right after the save.
    bool makeOptionsDb(const StoreSettings& settings);
    bool fail(const QString& text, const QString& detail = QString());

    ISetupQuestions& questions_;
    QWidget* progressOwner_;
    std::map<QString, QByteArray> downloaded_;  // objects fetched for the phrase check
    bool madeNewPassPhrase_ = false;
    bool phraseRecovered_ = false;
    bool protectsFolders_ = false;
};
