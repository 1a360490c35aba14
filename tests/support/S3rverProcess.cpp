/*
 * Runs s3rver through a bash script on a data folder of its own and learns the port from what it
 * prints. A port_ of 0 means not running, while lastPort_ outlives stop(), so start() can bring
 * the server back at the same address with the same data folder.
 */
#include "tests/support/S3rverProcess.h"
#include "tests/support/WaitUntil.h"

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

S3rverProcess::S3rverProcess(const QString& tlsKey, const QString& tlsCert) : tls_(!tlsKey.isEmpty())
{
    if (tls_)
        tlsArguments_ << QStringLiteral("--key") << tlsKey << QStringLiteral("--cert") << tlsCert;
    // Port 0 adds no -p, which leaves the choice to the script.
    launch(0);
}

bool S3rverProcess::launch(int port)
{
    const QString script = QStringLiteral(MORLUX_SOURCE_DIR "/tests/storage/s3rver.sh");
    QStringList arguments{script, npmFolder(), data_.path()};
    arguments << tlsArguments_;
    // The later -p wins over the script's own.
    if (port > 0)
        arguments << QStringLiteral("-p") << QString::number(port);
    process_ = std::make_unique<SpawnedProcess>();
    if (!data_.isValid() || !process_->start(QStringLiteral("bash"), arguments)) {
        whyNot_ = QStringLiteral("s3rver could not be started");
        return false;
    }
    static const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    process_->readUntil("listening on", kStartMs);
    process_->readUntil("\n", testsupport::kEventLimitMs);
    const QRegularExpressionMatch match = listening.match(QString::fromUtf8(process_->output()));
    if (match.hasMatch()) {
        port_ = match.captured(1).toInt();
        lastPort_ = port_;
        return true;
    }
    // Only the last 2000 bytes are kept, where the error is likeliest to be.
    whyNot_ = QStringLiteral("s3rver did not start: ") + QString::fromUtf8(process_->output().right(2000));
    process_->kill();
    return false;
}

// True at once while running; false when no launch has ever succeeded, as there is no port to
// return to.
bool S3rverProcess::start() { return port_ > 0 || (lastPort_ > 0 && launch(lastPort_)); }

S3rverProcess::~S3rverProcess() { stop(); }

void S3rverProcess::stop()
{
    if (process_)
        process_->kill();
    // Without this start() would take the killed server for a running one.
    port_ = 0;
}

QString S3rverProcess::hostSetting() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? QStringLiteral("https") : QStringLiteral("http")).arg(port_);
}
