// SPDX-FileCopyrightText: the tcpinputplugin2 authors
// SPDX-License-Identifier: MIT

#include "ssl/ssl.h"
#include "tests/kit/certificates.h"
#include "tests/kit/loglines.h"

#include <QtCore/QJsonArray>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtTest/QTest>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString ReadingLine = u"D: SSL: Reading SSL config"_s;
const QString NoNameLine = u"w: QFSFileEngine::open: No file name specified"_s; // Qt's own

QSslCertificate certificate(const QString &name)
{
    return QSslCertificate(certificateText(name).toLatin1(), QSsl::Pem);
}

QSslKey rsaKey(const QString &name)
{
    return QSslKey(certificateText(name).toLatin1(), QSsl::Rsa);
}

// What an empty object gives.
QSslConfiguration verifyingDefault()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return config;
}

// The CA certificates that were added to the default ones.
QList<QSslCertificate> addedAuthorities(const QSslConfiguration &config)
{
    return config.caCertificates().mid(
            QSslConfiguration::defaultConfiguration().caCertificates().size());
}

} // namespace

class tst_Ssl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void metaObject();
    void emptyObject();
    void unknownKeysAreIgnored();
    void callersConfigurationIsOverwritten();

    void authorities_data();
    void authorities();
    void bothAuthorityKeysAdd();
    void localCertificate_data();
    void localCertificate();
    void privateKey_data();
    void privateKey();
    void inlineWinsOverFile();
    void nullCertificateInlineWinsToo();
    void onlyFirstCertificateOfBundle();
    void noParseableContents_data();
    void noParseableContents();
    void otherThanRsaKeyIsNull_data();
    void otherThanRsaKeyIsNull();

    void unreadableFile_data();
    void unreadableFile();
    void everyUnreadableFileIsReported();
    void inlineKeysAreAppliedAfterUnreadableFiles();
    void nonStringValues_data();
    void nonStringValues();

    void verifyPeer_data();
    void verifyPeer();
    void verifyModeIsExplicit();
    void tlsVersion_data();
    void tlsVersion();
    void unknownVersion_data();
    void unknownVersion();
    void tlsDebug_data();
    void tlsDebug();
    void linesComeInKeyOrder();

private:
    std::optional<MessageCapture> capture;
};

void tst_Ssl::initTestCase()
{
    QVERIFY(QSslSocket::supportsSsl());
    const QStringList names{u"ca"_s, u"foreign-ca"_s, u"server"_s, u"client"_s, u"self-signed"_s};
    for (const QString &name : names) {
        QVERIFY(!certificate(name + u".pem"_s).isNull());
        QVERIFY(!rsaKey(name + u".key"_s).isNull());
    }
    // No option and no mode of the tests may be the default already.
    const auto config = QSslConfiguration::defaultConfiguration();
    QVERIFY(!config.testSslOption(QSsl::SslOptionDisableServerCipherPreference));
    QVERIFY(!config.handshakeMustInterruptOnError());
    QCOMPARE(config.peerVerifyMode(), QSslSocket::AutoVerifyPeer);
}

void tst_Ssl::init()
{
    capture.emplace();
}

// Each test states all lines that it expects.
void tst_Ssl::cleanup()
{
    const QStringList rest = takeLog();
    capture.reset();
    QCOMPARE(rest, QStringList());
}

void tst_Ssl::metaObject()
{
    const QMetaObject &meta = ssl::staticMetaObject;
    QCOMPARE(meta.className(), "ssl");
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
    QCOMPARE(meta.methodCount(), QObject::staticMetaObject.methodCount());
    QCOMPARE(meta.propertyCount(), QObject::staticMetaObject.propertyCount());
    QCOMPARE(meta.enumeratorCount(), QObject::staticMetaObject.enumeratorCount());
    QCOMPARE(meta.classInfoCount(), 0);
    QCOMPARE(meta.constructorCount(), 0);
    QCOMPARE(sizeof(ssl), sizeof(QObject));
}

void tst_Ssl::emptyObject()
{
    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({}, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QVERIFY(config == verifyingDefault());
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    QVERIFY(config.localCertificate().isNull());
    QVERIFY(config.privateKey().isNull());
    QVERIFY(addedAuthorities(config).isEmpty());
}

void tst_Ssl::unknownKeysAreIgnored()
{
    // Names are exact.
    const QJsonObject object{{u"cafile"_s, u"/nowhere"_s},     {u"CAFILE"_s, u"/nowhere"_s},
                             {u"certFile"_s, u"/nowhere"_s},   {u"CertFile "_s, u"/nowhere"_s},
                             {u"Keyfile"_s, u"/nowhere"_s},    {u"TLSVersion"_s, u"1.3"_s},
                             {u"tlsversion"_s, u"1.3"_s},      {u"VerifyPeer"_s, false},
                             {u"verifypeer"_s, false},         {u"TlsDebug"_s, true},
                             {u"privateKey"_s, u"nonsense"_s}, {QString(), 1}};
    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig(object, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QVERIFY(config == verifyingDefault());
}

void tst_Ssl::callersConfigurationIsOverwritten()
{
    QSslConfiguration config;
    config.setProtocol(QSsl::TlsV1_2);
    config.setLocalCertificate(certificate(u"server.pem"_s));
    config.setPrivateKey(rsaKey(u"server.key"_s));
    config.addCaCertificate(certificate(u"ca.pem"_s));
    config.setPeerVerifyDepth(3);
    config.setPeerVerifyMode(QSslSocket::QueryPeer);
    config.setSslOption(QSsl::SslOptionDisableServerCipherPreference, true);
    config.setHandshakeMustInterruptOnError(true);

    QVERIFY(ssl::readSslConfig({}, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QVERIFY(config == verifyingDefault());
    QVERIFY(!config.handshakeMustInterruptOnError());

    // Also when the result is false.
    config.setProtocol(QSsl::TlsV1_2);
    QVERIFY(!ssl::readSslConfig({{u"CAFile"_s, QString()}}, config));
    QCOMPARE(takeLog(),
             QStringList(
                     {ReadingLine, NoNameLine, u"W: SSL: Failed to open CA Certificate file "_s}));
    QVERIFY(config == verifyingDefault());
}

void tst_Ssl::authorities_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    QTest::newRow("text") << u"CACertificate"_s << certificateText(u"ca.pem"_s);
    QTest::newRow("file") << u"CAFile"_s << certificateFile(u"ca.pem"_s);
}

void tst_Ssl::authorities()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{key, value}}, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QCOMPARE(addedAuthorities(config), QList{certificate(u"ca.pem"_s)});
    QVERIFY(config.localCertificate().isNull());
}

void tst_Ssl::bothAuthorityKeysAdd()
{
    const QJsonObject object{{u"CAFile"_s, certificateFile(u"foreign-ca.pem"_s)},
                             {u"CACertificate"_s, certificateText(u"ca.pem"_s)}};
    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig(object, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QCOMPARE(addedAuthorities(config),
             QList({certificate(u"ca.pem"_s), certificate(u"foreign-ca.pem"_s)}));
}

void tst_Ssl::localCertificate_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    QTest::newRow("text") << u"Certificate"_s << certificateText(u"server.pem"_s);
    QTest::newRow("file") << u"CertFile"_s << certificateFile(u"server.pem"_s);
}

void tst_Ssl::localCertificate()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{key, value}}, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QCOMPARE(config.localCertificate(), certificate(u"server.pem"_s));
    QVERIFY(addedAuthorities(config).isEmpty());
    QVERIFY(config.privateKey().isNull());
}

void tst_Ssl::privateKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    QTest::newRow("text") << u"PrivateKey"_s << certificateText(u"server.key"_s);
    QTest::newRow("file") << u"KeyFile"_s << certificateFile(u"server.key"_s);
}

void tst_Ssl::privateKey()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{key, value}}, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QCOMPARE(config.privateKey(), rsaKey(u"server.key"_s));
    QCOMPARE(config.privateKey().algorithm(), QSsl::Rsa);
    QCOMPARE(config.privateKey().type(), QSsl::PrivateKey);
    QVERIFY(config.localCertificate().isNull());
}

void tst_Ssl::inlineWinsOverFile()
{
    const QJsonObject object{{u"Certificate"_s, certificateText(u"server.pem"_s)},
                             {u"CertFile"_s, certificateFile(u"client.pem"_s)},
                             {u"PrivateKey"_s, certificateText(u"server.key"_s)},
                             {u"KeyFile"_s, certificateFile(u"client.key"_s)}};
    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig(object, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QCOMPARE(config.localCertificate(), certificate(u"server.pem"_s));
    QCOMPARE(config.privateKey(), rsaKey(u"server.key"_s));
}

void tst_Ssl::nullCertificateInlineWinsToo()
{
    const QJsonObject object{{u"Certificate"_s, QString()},
                             {u"CertFile"_s, certificateFile(u"client.pem"_s)},
                             {u"PrivateKey"_s, 1},
                             {u"KeyFile"_s, certificateFile(u"client.key"_s)}};
    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig(object, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QVERIFY(config.localCertificate().isNull());
    QVERIFY(config.privateKey().isNull());
}

void tst_Ssl::onlyFirstCertificateOfBundle()
{
    const QList<QSslCertificate> first{certificate(u"ca.pem"_s)};
    const QJsonObject files{{u"CAFile"_s, certificateFile(u"bundle.pem"_s)},
                            {u"CertFile"_s, certificateFile(u"bundle.pem"_s)}};
    const QJsonObject texts{{u"CACertificate"_s, certificateText(u"bundle.pem"_s)},
                            {u"Certificate"_s, certificateText(u"bundle.pem"_s)}};
    for (const QJsonObject &object : {files, texts}) {
        QSslConfiguration config;
        QVERIFY(ssl::readSslConfig(object, config));
        QCOMPARE(takeLog(), QStringList{ReadingLine});
        QCOMPARE(addedAuthorities(config), first);
        QCOMPARE(config.localCertificateChain(), first);
    }
}

void tst_Ssl::noParseableContents_data()
{
    QTest::addColumn<QByteArray>("contents");

    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no PEM") << QByteArray("nonsense\n");
    QTest::newRow("broken PEM") << QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                              "-----END CERTIFICATE-----\n"
                                              "-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                              "-----END PRIVATE KEY-----\n");
}

// Certificates and keys become null, without a word, and nothing fails.
void tst_Ssl::noParseableContents()
{
    QFETCH(QByteArray, contents);

    const QTemporaryDir dir;
    const QString name = dir.filePath(u"file.pem"_s);
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(contents), contents.size());
    file.close();

    const QString text = QString::fromLatin1(contents);
    const QJsonObject files{{u"CAFile"_s, name}, {u"CertFile"_s, name}, {u"KeyFile"_s, name}};
    const QJsonObject texts{
            {u"CACertificate"_s, text}, {u"Certificate"_s, text}, {u"PrivateKey"_s, text}};
    for (const QJsonObject &object : {files, texts}) {
        QSslConfiguration config;
        QVERIFY(ssl::readSslConfig(object, config));
        QCOMPARE(takeLog(), QStringList{ReadingLine});
        QCOMPARE(addedAuthorities(config), QList{QSslCertificate()});
        QVERIFY(config.localCertificate().isNull());
        QVERIFY(config.privateKey().isNull());
    }
}

void tst_Ssl::otherThanRsaKeyIsNull_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");

    QTest::newRow("text") << u"PrivateKey"_s << certificateText(u"ec.key"_s);
    QTest::newRow("file") << u"KeyFile"_s << certificateFile(u"ec.key"_s);
}

void tst_Ssl::otherThanRsaKeyIsNull()
{
    QFETCH(QString, key);
    QFETCH(QString, value);

    // A good key, but of its own kind.
    QVERIFY(!QSslKey(certificateText(u"ec.key"_s).toLatin1(), QSsl::Ec).isNull());

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{key, value}}, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QVERIFY(config.privateKey().isNull());
}

void tst_Ssl::unreadableFile_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("line");

    const QString nowhere = certificateFile(u"nowhere.pem"_s);
    QTest::newRow("CA") << u"CAFile"_s << nowhere
                        << u"W: SSL: Failed to open CA Certificate file "_s + nowhere;
    QTest::newRow("certificate") << u"CertFile"_s << nowhere
                                 << u"W: SSL: Failed to open Certificate file "_s + nowhere;
    QTest::newRow("key") << u"KeyFile"_s << nowhere
                         << u"W: SSL: Failed to open key file "_s + nowhere;
    const QString folder = certificateFile(QString());
    QTest::newRow("folder") << u"CertFile"_s << folder
                            << u"W: SSL: Failed to open Certificate file "_s + folder;
    // The name goes into the line as it is.
    QTest::newRow("percent") << u"KeyFile"_s << u"/nowhere/%1%2"_s
                             << u"W: SSL: Failed to open key file /nowhere/%1%2"_s;
}

void tst_Ssl::unreadableFile()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, line);

    QSslConfiguration config;
    QVERIFY(!ssl::readSslConfig({{key, name}}, config));
    QCOMPARE(takeLog(), QStringList({ReadingLine, line}));
    QVERIFY(config == verifyingDefault()); // the key had no other effect
}

void tst_Ssl::everyUnreadableFileIsReported()
{
    const QJsonObject object{
            {u"KeyFile"_s, u"/c"_s}, {u"CertFile"_s, u"/b"_s}, {u"CAFile"_s, u"/a"_s}};
    QSslConfiguration config;
    QVERIFY(!ssl::readSslConfig(object, config));
    QCOMPARE(takeLog(),
             QStringList({ReadingLine, u"W: SSL: Failed to open CA Certificate file /a"_s,
                          u"W: SSL: Failed to open Certificate file /b"_s,
                          u"W: SSL: Failed to open key file /c"_s}));
    QVERIFY(config == verifyingDefault());
}

void tst_Ssl::inlineKeysAreAppliedAfterUnreadableFiles()
{
    const QJsonObject object{{u"CAFile"_s, u"/a"_s},
                             {u"CertFile"_s, u"/b"_s},
                             {u"CACertificate"_s, certificateText(u"ca.pem"_s)},
                             {u"Certificate"_s, certificateText(u"server.pem"_s)},
                             {u"KeyFile"_s, certificateFile(u"server.key"_s)},
                             {u"tlsVersion"_s, u"1.3"_s},
                             {u"verifyPeer"_s, false}};
    QSslConfiguration config;
    QVERIFY(!ssl::readSslConfig(object, config));
    QCOMPARE(takeLog(),
             QStringList({ReadingLine, u"W: SSL: Failed to open CA Certificate file /a"_s,
                          u"W: SSL: Failed to open Certificate file /b"_s,
                          u"D: SSL: Setting TLS protocol version '1.3'"_s}));
    QCOMPARE(addedAuthorities(config), QList{certificate(u"ca.pem"_s)});
    QCOMPARE(config.localCertificate(), certificate(u"server.pem"_s));
    QCOMPARE(config.privateKey(), rsaKey(u"server.key"_s));
    QCOMPARE(config.protocol(), QSsl::TlsV1_3);
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyNone);
}

void tst_Ssl::nonStringValues_data()
{
    QTest::addColumn<QJsonValue>("value");

    QTest::newRow("number") << QJsonValue(1);
    QTest::newRow("true") << QJsonValue(true);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null);
    QTest::newRow("array") << QJsonValue(QJsonArray{certificateText(u"ca.pem"_s)});
    QTest::newRow("object") << QJsonValue(QJsonObject{{u"a"_s, 1}});
    QTest::newRow("empty text") << QJsonValue(QString());
}

// They act as empty texts.
void tst_Ssl::nonStringValues()
{
    QFETCH(QJsonValue, value);

    QSslConfiguration config;
    const QJsonObject texts{
            {u"CACertificate"_s, value}, {u"Certificate"_s, value}, {u"PrivateKey"_s, value}};
    QVERIFY(ssl::readSslConfig(texts, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QCOMPARE(addedAuthorities(config), QList{QSslCertificate()});
    QVERIFY(config.localCertificate().isNull());
    QVERIFY(config.privateKey().isNull());

    const QJsonObject files{{u"CAFile"_s, value},
                            {u"CertFile"_s, value},
                            {u"KeyFile"_s, value},
                            {u"tlsVersion"_s, value}};
    QVERIFY(!ssl::readSslConfig(files, config));
    QCOMPARE(takeLog(),
             QStringList({ReadingLine, NoNameLine, u"W: SSL: Failed to open CA Certificate file "_s,
                          NoNameLine, u"W: SSL: Failed to open Certificate file "_s, NoNameLine,
                          u"W: SSL: Failed to open key file "_s,
                          u"W: SSL Config: unknown TLS version , ignoring"_s}));
    QVERIFY(config == verifyingDefault());
}

void tst_Ssl::verifyPeer_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QSslSocket::PeerVerifyMode>("mode");

    QTest::newRow("true") << QJsonValue(true) << QSslSocket::VerifyPeer;
    QTest::newRow("false") << QJsonValue(false) << QSslSocket::VerifyNone;
    QTest::newRow("text true") << QJsonValue(u"true"_s) << QSslSocket::VerifyNone;
    QTest::newRow("text false") << QJsonValue(u"false"_s) << QSslSocket::VerifyNone;
    QTest::newRow("empty text") << QJsonValue(QString()) << QSslSocket::VerifyNone;
    QTest::newRow("1") << QJsonValue(1) << QSslSocket::VerifyNone;
    QTest::newRow("0") << QJsonValue(0) << QSslSocket::VerifyNone;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QSslSocket::VerifyNone;
    QTest::newRow("array") << QJsonValue(QJsonArray{true}) << QSslSocket::VerifyNone;
    QTest::newRow("object") << QJsonValue(QJsonObject()) << QSslSocket::VerifyNone;
}

void tst_Ssl::verifyPeer()
{
    QFETCH(QJsonValue, value);
    QFETCH(QSslSocket::PeerVerifyMode, mode);

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{u"verifyPeer"_s, value}}, config));
    QCOMPARE(takeLog(), QStringList{ReadingLine});
    QCOMPARE(config.peerVerifyMode(), mode);
    // Nothing else has changed.
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QVERIFY(config == verifyingDefault());
}

// Whatever the process has made its default.
void tst_Ssl::verifyModeIsExplicit()
{
    const auto previous = QSslConfiguration::defaultConfiguration();
    for (const auto mode : {QSslSocket::AutoVerifyPeer, QSslSocket::VerifyNone,
                            QSslSocket::QueryPeer, QSslSocket::VerifyPeer}) {
        auto ours = previous;
        ours.setPeerVerifyMode(mode);
        QSslConfiguration::setDefaultConfiguration(ours);
        QSslConfiguration absent;
        QSslConfiguration off;
        const bool read = ssl::readSslConfig({}, absent)
                && ssl::readSslConfig({{u"verifyPeer"_s, false}}, off);
        QSslConfiguration::setDefaultConfiguration(previous);

        QVERIFY(read);
        QCOMPARE(absent.peerVerifyMode(), QSslSocket::VerifyPeer);
        QCOMPARE(off.peerVerifyMode(), QSslSocket::VerifyNone);
    }
    takeLog();
}

void tst_Ssl::tlsVersion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QSsl::SslProtocol>("protocol");

    QTest::newRow("1.3") << u"1.3"_s << QSsl::TlsV1_3;
    QTest::newRow("1.3+") << u"1.3+"_s << QSsl::TlsV1_3OrLater;
    QTest::newRow("1.2") << u"1.2"_s << QSsl::TlsV1_2;
    QTest::newRow("1.2+") << u"1.2+"_s << QSsl::TlsV1_2OrLater;
}

void tst_Ssl::tlsVersion()
{
    QFETCH(QString, text);
    QFETCH(QSsl::SslProtocol, protocol);

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{u"tlsVersion"_s, text}}, config));
    QCOMPARE(takeLog(),
             QStringList({ReadingLine, u"D: SSL: Setting TLS protocol version '%1'"_s.arg(text)}));
    QCOMPARE(config.protocol(), protocol);
    QVERIFY(config.testSslOption(QSsl::SslOptionDisableServerCipherPreference));
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyPeer);
}

void tst_Ssl::unknownVersion_data()
{
    QTest::addColumn<QString>("text");

    for (const char *text : {"", "1.1", "1.0", "TLS1.2", "1.4", "1.3 ", " 1.3", "1.3-", "1.3++",
                             "1.2.", "1,3", "1", "SSLv3", "%1"})
        QTest::newRow(qPrintable(u"'%1'"_s.arg(QLatin1String(text)))) << QString::fromLatin1(text);
}

void tst_Ssl::unknownVersion()
{
    QFETCH(QString, text);

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{u"tlsVersion"_s, text}}, config));
    QCOMPARE(takeLog(),
             QStringList({ReadingLine,
                          u"W: SSL Config: unknown TLS version "_s + text + u", ignoring"_s}));
    QVERIFY(config == verifyingDefault());
    QVERIFY(!config.testSslOption(QSsl::SslOptionDisableServerCipherPreference));
}

void tst_Ssl::tlsDebug_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<bool>("on");

    QTest::newRow("true") << QJsonValue(true) << true;
    QTest::newRow("false") << QJsonValue(false) << false;
    QTest::newRow("text true") << QJsonValue(u"true"_s) << false;
    QTest::newRow("1") << QJsonValue(1) << false;
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false;
    QTest::newRow("object") << QJsonValue(QJsonObject()) << false;
}

void tst_Ssl::tlsDebug()
{
    QFETCH(QJsonValue, value);
    QFETCH(bool, on);

    QSslConfiguration config;
    QVERIFY(ssl::readSslConfig({{u"tlsDebug"_s, value}}, config));
    QStringList expected{ReadingLine};
    if (on)
        expected.append(u"D: SSL: Enable Handshake Debugging"_s);
    QCOMPARE(takeLog(), expected);
    QCOMPARE(config.handshakeMustInterruptOnError(), on);
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyPeer);
}

// Capitals first.
void tst_Ssl::linesComeInKeyOrder()
{
    const QJsonObject object{{u"verifyPeer"_s, true},    {u"tlsVersion"_s, u"1.2+"_s},
                             {u"tlsDebug"_s, true},      {u"KeyFile"_s, u"/key"_s},
                             {u"CertFile"_s, u"/own"_s}, {u"CAFile"_s, u"/ca"_s}};
    QSslConfiguration config;
    QVERIFY(!ssl::readSslConfig(object, config));
    QCOMPARE(takeLog(),
             QStringList({ReadingLine, u"W: SSL: Failed to open CA Certificate file /ca"_s,
                          u"W: SSL: Failed to open Certificate file /own"_s,
                          u"W: SSL: Failed to open key file /key"_s,
                          u"D: SSL: Enable Handshake Debugging"_s,
                          u"D: SSL: Setting TLS protocol version '1.2+'"_s}));
}

QTEST_GUILESS_MAIN(tst_Ssl)

#include "tst_ssl.moc"
