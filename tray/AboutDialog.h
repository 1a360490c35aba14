#pragma once

#include <QDialog>

// "About Tarvik": the program's name and version, the maker's notice and an OK
// button. The tray shows it from its menu and on a double click on the icon.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr const char* kVersionText = "Tarvik Online Backup 3.5.8";

    explicit AboutDialog(QWidget* parent = nullptr);
};
