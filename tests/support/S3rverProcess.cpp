#include "tests/support/S3rverProcess.h"

#include <QCoreApplication>
#include <QRegularExpression>

namespace {

// The first start installs s3rver from npm.
constexpr int kStartMs = 300000;

}  // namespace

QString npmFolder()
{
    const QString binaryDir = QString::fromLocal8Bit(qgetenv("MORLUX_TEST_BINARY_DIR"));
    if (!binaryDir.isEmpty())
        return binaryDir + QStringLiteral("/npm");
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../npm");
}

S3rverProcess::S3rverProcess()
{
    const QString script = QStringLiteral(MORLUX_SOURCE_DIR "/tests/storage/s3rver.sh");
    if (!data_.isValid() || !process_.start(QStringLiteral("bash"), {script, npmFolder(), data_.path()})) {
        whyNot_ = QStringLiteral("s3rver could not be started");
        return;
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    process_.readUntil("listening on", kStartMs);
    process_.readUntil("\n", 2000);
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(process_.output()));
    if (match.hasMatch()) {
        port_ = match.captured(1).toInt();
        return;
    }
    whyNot_ = QStringLiteral("s3rver did not start: ") + QString::fromUtf8(process_.output().right(2000));
    process_.kill();
}

S3rverProcess::~S3rverProcess() { stop(); }

void S3rverProcess::stop()
{
    process_.kill();
    port_ = 0;
}

QString S3rverProcess::hostSetting() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
