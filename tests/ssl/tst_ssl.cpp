// SPDX-FileCopyrightText: the tcpinputplugin2 authors
// SPDX-License-Identifier: MIT

#include "ssl/ssl.h"
#include "tests/kit/certificates.h"
#include "tests/kit/loglines.h"
#include "tests/ssl/ssltest.h"

#include <QtCore/QJsonArray>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtTest/QTest>

using namespace Qt::StringLiterals;
using namespace ssltest;

namespace {

const QString NoNameLine = u"w: QFSFileEngine::open: No file name specified"_s; // Qt's own

// The CA certificates in addition to the default ones.
QList<QSslCertificate> addedAuthorities(const QSslConfiguration &config)
{
    return config.caCertificates().mid(
            QSslConfiguration::defaultConfiguration().caCertificates().size());
}

} // namespace

// Certificates and keys, from files and as texts.
class tst_Ssl : public SslTest
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { prepare(); }
    void init() { begin(); }
    void cleanup() { end(); }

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
};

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
    // Names of keys are case-sensitive and must match exactly.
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

    // The configuration is also reset when the result is false.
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

// Certificates and keys become null. There is no warning, and the result is true.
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

    // The key is valid, but it is no RSA key.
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
    // The line contains the name unchanged.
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
    QVERIFY(config == verifyingDefault()); // nothing else has changed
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

// Values that are no strings act as empty strings.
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

QTEST_GUILESS_MAIN(tst_Ssl)
#include "tst_ssl.moc"
