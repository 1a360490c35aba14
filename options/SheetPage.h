#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QVBoxLayout;

// A page of the options sheet. A page loads its list the first time it is
// shown; a page whose list could not be read becomes read-only and says so,
// and its save then leaves the database alone.
class SheetPage : public QWidget {
    Q_OBJECT
public:
    explicit SheetPage(QWidget* parent = nullptr);

    bool initialised() const { return initialised_; }
    bool loadFailed() const { return loadFailed_; }
    // A page is written on OK only when it was shown and its list was read.
    bool writesOnSave() const { return initialised_ && !loadFailed_; }
    // Loads the page now when it has not been loaded yet.
    void ensureLoaded();

protected:
    // Fills the page; false when its list could not be read in full.
    virtual bool load() = 0;
    // The controls that change the list, disabled after a failed load.
    void setEditors(QList<QWidget*> editors) { editors_ = std::move(editors); }
    QVBoxLayout* pageLayout() const { return layout_; }
    void showEvent(QShowEvent* event) override;

private:
    QVBoxLayout* layout_;
    QLabel* notice_;
    QList<QWidget*> editors_;
    bool initialised_ = false;
    bool loadFailed_ = false;
};
