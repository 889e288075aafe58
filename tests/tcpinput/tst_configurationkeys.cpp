// SPDX-FileCopyrightText: the tcpinputplugin2 authors
// SPDX-License-Identifier: MIT

#include "tcpinput/configuration/configuration.h"
#include "tcpinput/configuration/limitkeys.h"
#include "tcpinput/configuration/values.h"
#include "tests/kit/certificates.h"
#include "tests/kit/loglines.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtTest/QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

QStringList linesOf(const QString &file)
{
    QFile source(QStringLiteral(SOURCE_DIR) + file);
    return source.open(QIODevice::ReadOnly) ? QString::fromUtf8(source.readAll()).split(u'\n')
                                            : QStringList();
}

} // namespace

/*!
    The table of keys: what is written elsewhere about a key says the same, and each key does what
    the table says.
*/
class tst_ConfigurationKeys : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void areSorted();
    void documentHasTheTable();
    void documentHasTheLimits();
    void fuzzDictionaryHasThem();
    void someStick();
    void strictAcceptsGoodValues_data();
    void strictAcceptsGoodValues();
    void strictRefusesBadValues_data();
    void strictRefusesBadValues();
    void strictNamesUnknownKeys();
    void strictNamesEachFault();
    void withoutStrictBadValuesAreIgnored();
    void newKeysAreAlwaysStrict_data();
    void newKeysAreAlwaysStrict();
};

// The order in which keys are applied has an effect: of two addresses the later one wins.
void tst_ConfigurationKeys::areSorted()
{
    const auto &keys = Configuration::keys();
    QVERIFY(std::is_sorted(keys.begin(), keys.end(), [](const auto &left, const auto &right) {
        return QLatin1String(left.name) < QLatin1String(right.name);
    }));
}

void tst_ConfigurationKeys::documentHasTheTable()
{
    QStringList rows;
    for (const QString &line : linesOf(u"/docs/CONFIGURATION.md"_s)) {
        if (line.startsWith(u"## "))
            break; // the keys of "ssl" follow
        if (line.startsWith(u"| `\""))
            rows += line;
    }
    rows.sort();
    QStringList expected;
    for (const Configuration::Key &key : Configuration::keys())
        expected += u"| `\"%1\"` | %2 | %3 | %4 | %5 |"_s.arg(
                QLatin1String(key.name), QLatin1String(key.type), QLatin1String(key.byDefault),
                QLatin1String(key.accepted), QLatin1String(key.badValue));
    expected.sort();
    QCOMPARE(rows, expected);
}

void tst_ConfigurationKeys::documentHasTheLimits()
{
    QStringList rows = linesOf(u"/docs/CONFIGURATION.md"_s);
    rows = rows.mid(rows.indexOf(u"## \"limits\""_s)).filter(u"| `\""_s);
    QStringList expected;
    for (const limitkeys::Key &key : limitkeys::all()) // the effect follows in the row
        expected += u"| `\"%1\"` | %2 | %3 | "_s.arg(
                QLatin1String(key.name), QLatin1String(key.type), QLatin1String(key.accepted));
    QCOMPARE(rows.size(), expected.size());
    for (qsizetype i = 0; i < rows.size(); ++i)
        QVERIFY2(rows[i].startsWith(expected[i]), qPrintable(rows[i]));
}

void tst_ConfigurationKeys::fuzzDictionaryHasThem()
{
    const QStringList words = linesOf(u"/fuzz/json.dict"_s);
    const auto isIn = [&words](const char *name) {
        return words.contains(u"\"\\\"%1\\\":\""_s.arg(QLatin1String(name)));
    };
    for (const Configuration::Key &key : Configuration::keys())
        QVERIFY2(isIn(key.name), key.name);
    for (const limitkeys::Key &key : limitkeys::all())
        QVERIFY2(isIn(key.name), key.name);
}

void tst_ConfigurationKeys::someStick()
{
    const QJsonObject all{{u"ipAddr"_s, u"127.1.2.3"_s},
                          {u"port"_s, 4711},
                          {u"offsets"_s, true},
                          {u"threadpoolSize"_s, 7},
                          {u"timeout"_s, 11},
                          {u"ssl"_s, QJsonObject()},
                          {u"prompt"_s, true},
                          {u"logPeers"_s, true},
                          {u"ends"_s, u"all"_s},
                          {u"limits"_s, QJsonObject{{u"totalBuffer"_s, 1}}},
                          {u"proxyProtocol"_s, QJsonObject{{u"from"_s, QJsonArray{u"::1"_s}}}}};
    const auto values = [](const Configuration &from) {
        return QMap<QString, QString>{
                {u"ipAddr"_s, from.address.toString()},
                {u"port"_s, QString::number(from.port)},
                {u"offsets"_s, QString::number(from.serving.offsets)},
                {u"prompt"_s, QString::number(from.serving.prompt)},
                {u"logPeers"_s, QString::number(from.logPeers)},
                {u"limits"_s, QString::number(bool(from.serving.budget))},
                {u"ends"_s, QString::number(int(from.serving.ends))},
                {u"proxyProtocol"_s, QString::number(from.proxies.has_value())},
                {u"threadpoolSize"_s, QString::number(from.poolSize)},
                {u"timeout"_s, QString::number(from.timeoutMs)},
                {u"ssl"_s, QString::number(from.useTls)}};
    };
    Configuration defaults;
    QVERIFY(defaults.apply({}, u"t"_s));
    Configuration configuration;
    QVERIFY(configuration.apply(all, u"t"_s));
    const auto before = values(configuration);
    QVERIFY(configuration.apply({}, u"t"_s));
    for (const Configuration::Key &key : Configuration::keys()) {
        const QString name = QLatin1String(key.name);
        if (name == u"interface" || name == u"strict") // no values of their own
            continue;
        QVERIFY2(before[name] != values(defaults)[name], key.name);
        QCOMPARE(values(configuration)[name],
                 key.kept == Configuration::Kept::Yes ? before[name] : values(defaults)[name]);
    }
}

void tst_ConfigurationKeys::strictAcceptsGoodValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    const auto row = [](const QString &key, const QJsonValue &value) {
        QTest::addRow("%s %s", qPrintable(key), qPrintable(values::shown(value))) << key << value;
    };
    row(u"port"_s, 1);
    row(u"port"_s, 65534);
    row(u"ipAddr"_s, u"::1"_s);
    row(u"interface"_s, u"lo"_s);
    row(u"interface"_s, u"1"_s);
    row(u"offsets"_s, false);
    row(u"prompt"_s, true);
    row(u"ends"_s, u"all"_s);
    row(u"ends"_s, false);
    row(u"strict"_s, true);
    row(u"timeout"_s, 2147483647);
    row(u"threadpoolSize"_s, 1);
    row(u"ssl"_s, QJsonObject());
    row(u"ssl"_s, QJsonObject{{u"tlsVersion"_s, u"1.2+"_s}, {u"verifyPeer"_s, false}});
    row(u"ssl"_s, serverTls());
    // Reading the file fails later, with a line of its own.
    row(u"ssl"_s, QJsonObject{{u"CertFile"_s, u"/no such file"_s}});
}

void tst_ConfigurationKeys::strictAcceptsGoodValues()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    const MessageCapture capture;
    QVERIFY(Configuration::check({{u"strict"_s, true}, {key, value}}, u"t"_s));
    QCOMPARE(takeLog(), QStringList());
}

void tst_ConfigurationKeys::strictRefusesBadValues_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QString>("shown");
    const auto row = [](const QString &key, const QJsonValue &value, const QString &shown) {
        QTest::addRow("%s %s", qPrintable(key), qPrintable(shown)) << key << value << shown;
    };
    row(u"port"_s, 0, u"0"_s);
    row(u"port"_s, -1, u"-1"_s);
    row(u"port"_s, 70000, u"70000"_s);
    row(u"port"_s, 80.5, u"80.5"_s);
    row(u"port"_s, u"7446"_s, u"\"7446\""_s);
    row(u"port"_s, QJsonValue(), u"null"_s);
    row(u"port"_s, QJsonArray{1}, u"[1]"_s);
    row(u"ipAddr"_s, u"localhost"_s, u"\"localhost\""_s);
    row(u"ipAddr"_s, u"1.2.3.4.5"_s, u"\"1.2.3.4.5\""_s);
    row(u"ipAddr"_s, u"two\nlines"_s, u"\"two\\nlines\""_s);
    row(u"ipAddr"_s, QString(41, u'x'), u"a text of 41 characters"_s);
    row(u"interface"_s, u"no such interface"_s, u"\"no such interface\""_s);
    row(u"offsets"_s, 1, u"1"_s);
    row(u"timeout"_s, 0, u"0"_s);
    row(u"timeout"_s, 2147483648.0, u"2147483648"_s);
    row(u"threadpoolSize"_s, 0, u"0"_s);
    row(u"ssl"_s, true, u"true"_s);
    row(u"ssl"_s, QJsonArray(), u"[]"_s);
    row(u"ssl"_s, QJsonArray{u"short"_s, QString(41, u'x')}, u"an array of 2 values"_s);
    row(u"ssl"_s, QJsonArray{QJsonObject()}, u"an array of 1 values"_s);
    row(u"ssl"_s, QJsonArray{QJsonValue(QJsonArray())}, u"an array of 1 values"_s);
}

void tst_ConfigurationKeys::strictRefusesBadValues()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(QString, shown);
    const auto &keys = Configuration::keys();
    const auto *const known = std::find_if(keys.begin(), keys.end(), [&key](const auto &each) {
        return key == QLatin1String(each.name);
    });
    const MessageCapture capture;
    QVERIFY(!Configuration::check({{u"strict"_s, true}, {key, value}}, u"t"_s));
    QCOMPARE(takeLog(),
             QStringList(u"W: TcpInputPlugin2(t): Configuration: %1 is %2, accepted: %3"_s.arg(
                     key, shown, QLatin1String(known->accepted))));
}

void tst_ConfigurationKeys::strictNamesUnknownKeys()
{
    const MessageCapture capture;
    QVERIFY(!Configuration::check(
            {{u"strict"_s, true}, {u"Port"_s, 80}, {u"ssl"_s, QJsonObject{{u"cafile"_s, u"x"_s}}}},
            u"t"_s));
    QStringList names;
    for (const Configuration::Key &key : Configuration::keys())
        names += QLatin1String(key.name);
    const QString line = u"W: TcpInputPlugin2(t): Configuration: unknown key %1, accepted: %2"_s;
    QCOMPARE(takeLog(),
             QStringList({line.arg(u"Port"_s, names.join(u", "_s)),
                          line.arg(u"ssl.cafile"_s,
                                   u"CACertificate, CAFile, CRLFile, CertFile, Certificate, Chain, "
                                   "ChainFile, CipherSuites, Ciphers, Groups, KeyAlgorithm, "
                                   "KeyFile, KeyPassphraseFile, PrivateKey, engine, "
                                   "minimumSecurity, sessionTickets, systemCAs, tlsDebug, "
                                   "tlsVersion, verifyPeer"_s)}));
}

// Of a bad key or certificate only the length is shown.
void tst_ConfigurationKeys::strictNamesEachFault()
{
    const QString secret = u"-----BEGIN RSA PRIVATE KEY-----\nsecret"_s + QString(20, u'x');
    const QJsonObject tls{{u"CertFile"_s, certificateFile(u"server.key"_s)},
                          {u"PrivateKey"_s, secret},
                          {u"tlsVersion"_s, u"1.1"_s},
                          {u"verifyPeer"_s, u"true"_s}};
    const MessageCapture capture;
    QVERIFY(!Configuration::check({{u"strict"_s, true}, {u"port"_s, 0}, {u"ssl"_s, tls}}, u"t"_s));
    const QStringList lines = takeLog();
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], u"W: TcpInputPlugin2(t): Configuration: port is 0, accepted: 1 to 65534"_s);
    QVERIFY(lines[1].contains(u"ssl.CertFile is "_s));
    QCOMPARE(lines[2],
             u"W: TcpInputPlugin2(t): Configuration: ssl.PrivateKey is a text of 58 "
             "characters, accepted: an RSA key in PEM"_s);
    QCOMPARE(lines[3],
             u"W: TcpInputPlugin2(t): Configuration: ssl.tlsVersion is \"1.1\", accepted: "
             "1.2, 1.2+, 1.3 or 1.3+"_s);
    QCOMPARE(lines[4],
             u"W: TcpInputPlugin2(t): Configuration: ssl.verifyPeer is \"true\", "
             "accepted: true or false"_s);
}

void tst_ConfigurationKeys::withoutStrictBadValuesAreIgnored()
{
    const QJsonObject bad{{u"port"_s, 70000},
                          {u"Port"_s, 80},
                          {u"ipAddr"_s, 1},
                          {u"offsets"_s, 1},
                          {u"ssl"_s, QJsonObject{{u"cafile"_s, 1}, {u"verifyPeer"_s, 1}}}};
    for (const bool said : {false, true}) {
        QJsonObject object = bad;
        if (said)
            object.insert(u"strict"_s, false);
        const MessageCapture capture;
        QVERIFY(Configuration::check(object, u"t"_s));
        QCOMPARE(takeLog(), QStringList());
    }
}

void tst_ConfigurationKeys::newKeysAreAlwaysStrict_data()
{
    QTest::addColumn<QString>("key");
    for (const Configuration::Key &key : Configuration::keys()) {
        if (key.bad == Configuration::Bad::Refused)
            QTest::newRow(key.name) << QString(QLatin1String(key.name));
    }
}

void tst_ConfigurationKeys::newKeysAreAlwaysStrict()
{
    QFETCH(QString, key);
    const MessageCapture capture;
    QVERIFY(!Configuration::check({{key, u"nonsense"_s}}, u"t"_s));
    QCOMPARE(takeLog().size(), 1);
}

QTEST_GUILESS_MAIN(tst_ConfigurationKeys)
#include "tst_configurationkeys.moc"
