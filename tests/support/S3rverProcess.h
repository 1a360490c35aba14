#pragma once

#include "storage/StoreListener.h"
#include "tests/support/SpawnedProcess.h"

#include <memory>
#include <set>

#include <QString>
#include <QTemporaryDir>

// An s3rver on 127.0.0.1 with a fresh data folder, for one test program or
// fixture: installed (once per build tree) and started by
// tests/storage/s3rver.sh, stopped when the object goes. Tests skip with
// whyNot() when it could not start.
class S3rverProcess {
public:
    // The account s3rver knows.
    static constexpr const char* kAccessKeyId = "S3RVER";
    static constexpr const char* kSecretKey = "S3RVER";

    // tlsKey and tlsCert (PEM files): serve https with them.
    explicit S3rverProcess(const QString& tlsKey = QString(), const QString& tlsCert = QString());
    ~S3rverProcess();
    S3rverProcess(const S3rverProcess&) = delete;
    S3rverProcess& operator=(const S3rverProcess&) = delete;

    bool available() const { return port_ > 0; }
    QString whyNot() const { return whyNot_; }
    int port() const { return port_; }
    // The S3 host setting that reaches it: "http://127.0.0.1:<port>"
    // (https with TLS).
    QString hostSetting() const;
    // Where it keeps its buckets.
    QString dataFolder() const { return data_.path(); }
    void stop();
    // After stop: the server again on the same port with the same buckets.
    // False (whyNot says why) when it did not come back, for example when
    // another program took the port meanwhile.
    bool start();

private:
    bool launch(int port);

    QTemporaryDir data_;
    std::unique_ptr<SpawnedProcess> process_;
    QStringList tlsArguments_;
    int port_ = 0;
    int lastPort_ = 0;
    bool tls_ = false;
    QString whyNot_;
};

// The build tree's folder for npm packages.
QString npmFolder();

// Collects the keys a listing feeds it.
class KeyCollector : public StoreListener {
public:
    void onObject(const QByteArray& key) override
    {
        StoreListener::onObject(key);
        keys.insert(key);
    }
    std::set<QByteArray> keys;
};
