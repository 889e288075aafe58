// SPDX-FileCopyrightText: the tcpinputplugin2 authors
// SPDX-License-Identifier: MIT

#include "tests/ssl/extensionstest.h"

using namespace ssltest;

// The keys "KeyAlgorithm" and "KeyPassphraseFile".
class tst_TlsPrivateKey : public ExtensionsTest
{
    Q_OBJECT

private Q_SLOTS:
    void init() { begin(); }
    void cleanup() { end(); }

    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void withoutTheKeysNothingChanges();
    void keyIsNotNeeded();
    void textWinsOverFile();
    void passPhraseIsTheFirstLine_data();
    void passPhraseIsTheFirstLine();
    void unreadableFiles();

private:
    const made::Key rsa = made::rsaKey();
    const made::Key ec = made::ecKey();
    const made::Key ed25519 = made::ed25519Key();
};

void tst_TlsPrivateKey::reads_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QSsl::KeyAlgorithm>("kind");
    const QString any = u"auto"_s;
    QTest::newRow("RSA, PKCS#1") << made::traditional(rsa) << any << QString() << QSsl::Rsa;
    QTest::newRow("RSA, PKCS#8") << made::pkcs8(rsa) << any << QString() << QSsl::Rsa;
    QTest::newRow("EC, SEC1") << made::traditional(ec) << any << QString() << QSsl::Ec;
    QTest::newRow("EC, PKCS#8") << made::pkcs8(ec) << any << QString() << QSsl::Ec;
    QTest::newRow("Ed25519") << made::pkcs8(ed25519) << any << QString() << QSsl::Opaque;
    const QByteArray parameters("-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
                                "-----END EC PARAMETERS-----\n");
    QTest::newRow("EC, behind its parameters")
            << parameters + made::traditional(ec) << any << QString() << QSsl::Ec;
    const Identity identity(made::ecKey());
    QTest::newRow("EC, behind its certificate")
            << made::pem(identity.certificate) + made::pkcs8(identity.key) << any << QString()
            << QSsl::Ec;
    const QString phrase = u"open, Sésame"_s;
    const QByteArray utf8 = phrase.toUtf8();
    for (const QString &algorithm : {any, u"rsa"_s, QString()}) {
        QTest::addRow("RSA, PKCS#1, pass phrase, '%s'", qPrintable(algorithm))
                << made::traditional(rsa, utf8) << algorithm << phrase << QSsl::Rsa;
        QTest::addRow("RSA, PKCS#8, pass phrase, '%s'", qPrintable(algorithm))
                << made::pkcs8(rsa, utf8) << algorithm << phrase << QSsl::Rsa;
        QTest::addRow("RSA, no pass phrase needed, '%s'", qPrintable(algorithm))
                << made::pkcs8(rsa) << algorithm << phrase << QSsl::Rsa;
    }
    QTest::newRow("EC, SEC1, pass phrase")
            << made::traditional(ec, utf8) << any << phrase << QSsl::Ec;
    QTest::newRow("EC, PKCS#8, pass phrase") << made::pkcs8(ec, utf8) << any << phrase << QSsl::Ec;
    QTest::newRow("Ed25519, pass phrase")
            << made::pkcs8(ed25519, utf8) << any << phrase << QSsl::Opaque;
}

// From a file and as a text.
void tst_TlsPrivateKey::reads()
{
    QFETCH(QByteArray, pem);
    QFETCH(QString, algorithm);
    QFETCH(QString, phrase);
    QFETCH(QSsl::KeyAlgorithm, kind);
    QJsonObject object;
    if (!algorithm.isEmpty())
        object.insert(u"KeyAlgorithm"_s, algorithm);
    if (!phrase.isEmpty())
        object.insert(u"KeyPassphraseFile"_s, file(u"phrase"_s, phrase.toUtf8() + '\n'));
    QJsonObject named = object;
    named.insert(u"KeyFile"_s, file(u"key"_s, pem));
    QJsonObject inlined = object;
    inlined.insert(u"PrivateKey"_s, QString::fromLatin1(pem));
    for (const QJsonObject &each : {named, inlined}) {
        tls::Settings settings;
        QVERIFY(read(each, settings));
        QCOMPARE(takeLog(), QStringList());
        const QSslKey key = settings.base.privateKey();
        QVERIFY(!key.isNull());
        QCOMPARE(key.algorithm(), kind);
        QCOMPARE(key.type(), QSsl::PrivateKey);
        if (kind == QSsl::Rsa)
            QCOMPARE(key, QSslKey(made::traditional(rsa), QSsl::Rsa));
    }
}

void tst_TlsPrivateKey::refuses_data()
{
    QTest::addColumn<QByteArray>("pem");
    QTest::addColumn<QString>("algorithm");
    QTest::addColumn<QString>("phrase");
    QTest::addColumn<QString>("fault");
    const QString any = u"auto"_s;
    const QString none = u"there is no private key in PEM"_s;
    QTest::newRow("empty") << QByteArray() << any << QString() << none;
    QTest::newRow("nonsense") << QByteArray("nonsense") << any << QString() << none;
    QTest::newRow("broken") << QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                          "-----END PRIVATE KEY-----\n")
                            << any << QString() << none;
    QTest::newRow("a certificate")
            << certificateText(u"server.pem"_s).toLatin1() << any << QString() << none;
    for (const QString &algorithm : {any, u"rsa"_s}) {
        QTest::addRow("another pass phrase, PKCS#8, %s", qPrintable(algorithm))
                << made::pkcs8(rsa, "right") << algorithm << u"wrong"_s
                << u"the pass phrase does not fit"_s;
        QTest::addRow("another pass phrase, PKCS#1, %s", qPrintable(algorithm))
                << made::traditional(rsa, "right") << algorithm << u"wrong"_s
                << u"the pass phrase does not fit"_s;
    }
    QTest::newRow("no pass phrase")
            << made::pkcs8(ec, "right") << any << QString() << u"it has a pass phrase"_s;
    QTest::newRow("EC for RSA") << made::pkcs8(ec, "right") << u"rsa"_s << u"right"_s
                                << u"it is no RSA key"_s;
    const made::Key ed448(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
    QTest::newRow("another kind") << made::pkcs8(ed448) << any << QString()
                                  << u"it is neither RSA nor EC nor Ed25519"_s;
}

void tst_TlsPrivateKey::refuses()
{
    QFETCH(QByteArray, pem);
    QFETCH(QString, algorithm);
    QFETCH(QString, phrase);
    QFETCH(QString, fault);
    QJsonObject object{{u"KeyAlgorithm"_s, algorithm}};
    if (!phrase.isEmpty())
        object.insert(u"KeyPassphraseFile"_s, file(u"phrase"_s, phrase.toUtf8()));
    object.insert(u"KeyFile"_s, file(u"key"_s, pem));
    tls::Settings settings;
    QVERIFY(!read(object, settings));
    QCOMPARE(takeLog(), QStringList(u"W: SSL: KeyFile cannot be used: "_s + fault));

    object.insert(u"PrivateKey"_s, QString::fromLatin1(pem));
    QVERIFY(!read(object, settings));
    QCOMPARE(takeLog(), QStringList(u"W: SSL: PrivateKey cannot be used: "_s + fault));
}

void tst_TlsPrivateKey::withoutTheKeysNothingChanges()
{
    for (const auto &extra : {QJsonObject(), QJsonObject{{u"KeyAlgorithm"_s, u"rsa"_s}}}) {
        for (const QByteArray &pem : {made::pkcs8(ec), made::pkcs8(rsa, "phrase")}) {
            QJsonObject object = extra;
            object.insert(u"PrivateKey"_s, QString::fromLatin1(pem));
            tls::Settings settings;
            QVERIFY(read(object, settings));
            QVERIFY(settings.base.privateKey().isNull());
        }
    }
}

void tst_TlsPrivateKey::keyIsNotNeeded()
{
    tls::Settings settings;
    QVERIFY(read({{u"KeyAlgorithm"_s, u"auto"_s}}, settings));
    QVERIFY(settings.base.privateKey().isNull());
}

void tst_TlsPrivateKey::textWinsOverFile()
{
    tls::Settings settings;
    QVERIFY(read({{u"KeyAlgorithm"_s, u"auto"_s},
                  {u"KeyFile"_s, file(u"key"_s, "nonsense")},
                  {u"PrivateKey"_s, QString::fromLatin1(made::pkcs8(ec))}},
                 settings));
    QCOMPARE(settings.base.privateKey().algorithm(), QSsl::Ec);
}

void tst_TlsPrivateKey::passPhraseIsTheFirstLine_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("no end") << QByteArray("a b");
    QTest::newRow("LF") << QByteArray("a b\n");
    QTest::newRow("CR LF") << QByteArray("a b\r\n");
    QTest::newRow("more lines") << QByteArray("a b\nc\n");
}

void tst_TlsPrivateKey::passPhraseIsTheFirstLine()
{
    QFETCH(QByteArray, content);
    tls::Settings settings;
    QVERIFY(read({{u"KeyPassphraseFile"_s, file(u"phrase"_s, content)},
                  {u"PrivateKey"_s, QString::fromLatin1(made::pkcs8(rsa, "a b"))}},
                 settings));
}

void tst_TlsPrivateKey::unreadableFiles()
{
    tls::Settings settings;
    QVERIFY(!read({{u"KeyPassphraseFile"_s, u"/nowhere/a"_s},
                   {u"PrivateKey"_s, QString::fromLatin1(made::pkcs8(rsa, "a"))}},
                  settings));
    QCOMPARE(takeLog(), QStringList(u"W: SSL: Failed to open pass phrase file /nowhere/a"_s));

    // The other reader has told of this one.
    QVERIFY(!read({{u"KeyAlgorithm"_s, u"auto"_s}, {u"KeyFile"_s, u"/nowhere/b"_s}}, settings));
}

QTEST_GUILESS_MAIN(tst_TlsPrivateKey)
#include "tst_tlsprivatekey.moc"
