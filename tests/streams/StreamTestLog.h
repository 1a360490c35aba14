#pragma once

#include "foundation/ServiceLog.h"
#include "tests/support/TempMachineRoot.h"

#include <QByteArray>
#include <QFile>
#include <gtest/gtest.h>

// The program's log goes to a temporary machine root kept for the whole run,
// so that tests can read what the streams logged.
class StreamLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        root_ = std::make_unique<TempMachineRoot>();
        ServiceLog::instance();
    }
    void TearDown() override { root_.reset(); }

private:
    std::unique_ptr<TempMachineRoot> root_;
};

inline ::testing::Environment* const kStreamLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new StreamLogEnvironment);

// The log text written while the object lives.
class LogCapture {
public:
    LogCapture() : start_(current().size()) {}
    QByteArray written() const { return current().mid(start_); }

private:
    static QByteArray current()
    {
        QFile file(logFolder() + "/" + ServiceLog::instance().fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    qsizetype start_;
};
