// SPDX-FileCopyrightText: the tcpinputplugin2 authors
// SPDX-License-Identifier: MIT

#include "tcpinput/configuration/schema.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <array>

namespace {

//! A key, in the order of the tables that it belongs to. Texts are JSON, but for the description.
struct Entry
{
    const char *name;
    const char *type; // and range
    const char *byDefault; // null: there is none
    const char *example;
    const char *description;
};

constexpr auto Boolean = R"({"type": "boolean"})";
constexpr auto Text = R"({"type": "string", "minLength": 1})";
constexpr auto Positive = R"({"type": "integer", "minimum": 1, "maximum": 2147483647})";
constexpr auto Size = R"({"type": "integer", "minimum": 1, "maximum": 9007199254740991})";
constexpr auto Object = R"({"type": "object"})";
constexpr auto Networks =
        R"({"type": "array", "minItems": 1, "items": {"type": "string", "minLength": 1}})";
constexpr const char *None = nullptr;

constexpr std::array<Entry, 13> Keys{{
        {"ends", R"({"enum": [true, false, "all"]})", "false", "true",
         "The last record of a connection tells why it is over: of each that has made a record, or "
         "of all."},
        {"interface", Text, None, "\"eth0\"",
         "The network interface whose IPv4 address is listened on. \"ipAddr\" goes before it."},
        {"ipAddr", Text, "\"0.0.0.0\"", "\"127.0.0.1\"", "The address that is listened on."},
        {"limits", Object, None, R"({"connectionBuffer": 1048576})",
         "What a slow host, a device or a crowd of devices may cost."},
        {"logPeers", Boolean, "false", "true",
         "The log names peers whose TLS handshake fails, or who speak no TLS."},
        {"offsets", Boolean, "false", "true",
         "Records tell their position in the connection's stream."},
        {"port", R"({"type": "integer", "minimum": 1, "maximum": 65534})", "7446", "7446",
         "The TCP port that is listened on."},
        {"prompt", Boolean, "false", "true",
         "Bytes that come soon after an offer do not wait for more."},
        {"proxyProtocol", R"({"type": "object", "required": ["from"]})", None,
         R"({"from": ["10.0.0.5"]})", "Balancers whose connections begin with a PROXY header."},
        {"ssl", Object, None, R"({"CertFile": "server.pem", "KeyFile": "server.key"})",
         "TLS. Without the key, connections are plain TCP."},
        {"strict", Boolean, "false", "true", "Unknown keys and bad values are refused."},
        {"threadpoolSize", Positive, "4", "4", "The number of worker threads."},
        {"timeout", Positive, "60", "300",
         "A connection that has made no offer for so many seconds is closed."},
}};

constexpr std::array<Entry, 10> LimitKeys{{
        {"addressBits",
         R"({"type": "array", "minItems": 2, "items": false, "prefixItems": [
            {"type": "integer", "minimum": 1, "maximum": 32},
            {"type": "integer", "minimum": 1, "maximum": 128}]})",
         "[32, 64]", "[24, 56]",
         "Addresses of IPv4 and of IPv6 that are equal in so many bits count as one."},
        {"connectionBuffer", Size, None, "1048576",
         "A connection that holds so many bytes is paused."},
        {"connectionRate",
         R"({"type": "object", "required": ["perSecond"], "additionalProperties": false,
            "properties": {
            "perSecond": {"type": "integer", "minimum": 1, "maximum": 2147483647},
            "burst": {"type": "integer", "minimum": 1, "maximum": 2147483647}}})",
         None, R"({"perSecond": 200, "burst": 1000})",
         "How many connections a second are accepted."},
        {"exempt", Networks, None, R"(["10.0.0.0/8"])",
         "Addresses and networks without a limit for each address."},
        {"handshakeTimeout", Positive, None, "10",
         "Seconds that a device has to begin its TLS handshake, and as long again to finish it."},
        {"maxConnections", Positive, None, "20000", "No more connections are accepted."},
        {"maxConnectionsPerAddress", Positive, None, "50",
         "A further connection of the same address is closed."},
        {"maxHandshakes", Positive, None, "256",
         "While so many TLS handshakes go on, no more connections are accepted."},
        {"stalledTimeout", Positive, None, "60",
         "Seconds after which a paused connection is closed if nothing of it is consumed."},
        {"totalBuffer", Size, None, "134217728",
         "While all connections hold so many bytes, the largest ones are paused."},
}};

constexpr std::array<Entry, 3> ProxyKeys{{
        {"from", Networks, None, R"(["10.0.0.5", "10.0.1.0/24"])", "The balancers."},
        {"others", R"({"enum": ["serve", "refuse"]})", "\"serve\"", "\"refuse\"",
         "What becomes of connections from elsewhere."},
        {"timeout", Positive, "5", "5", "Seconds that a balancer has for the header."},
}};

constexpr std::array<Entry, 21> TlsKeys{{
        {"CACertificate", Text, None, "\"-----BEGIN CERTIFICATE-----\\n...\"",
         "A certificate of a CA that vouches for devices, in PEM."},
        {"CAFile", Text, None, "\"devices-ca.pem\"",
         "A file with the certificate of a CA that vouches for devices, in PEM."},
        {"CRLFile", Text, None, "\"revoked.pem\"",
         "A file with lists of revoked certificates, in PEM. Needs the engine \"own\"."},
        {"CertFile", Text, None, "\"server.pem\"", "A file with the server's certificate, in PEM."},
        {"Certificate", Text, None, "\"-----BEGIN CERTIFICATE-----\\n...\"",
         "The server's certificate, in PEM. Goes before \"CertFile\"."},
        {"Chain", Boolean, "false", "true",
         "All certificates of the server's file are sent, not the first one alone."},
        {"ChainFile", Text, None, "\"chain.pem\"",
         "A file with the certificates that are sent behind the server's."},
        {"CipherSuites", Text, None, "\"TLS_AES_128_GCM_SHA256\"",
         "OpenSSL's names of cipher suites for TLS 1.3, with colons between."},
        {"Ciphers", Text, None, "\"ECDHE+AESGCM\"",
         "A list of ciphers up to TLS 1.2, as OpenSSL has it."},
        {"Groups", Text, None, "\"X25519:P-256\"",
         "OpenSSL's names of groups for the key exchange, with colons between."},
        {"KeyAlgorithm", R"({"enum": ["rsa", "auto"]})", "\"rsa\"", "\"auto\"",
         "With \"auto\", the key may be RSA, EC or Ed25519."},
        {"KeyFile", Text, None, "\"server.key\"", "A file with the server's private key, in PEM."},
        {"KeyPassphraseFile", Text, None, "\"server.pass\"",
         "A file whose first line is the private key's pass phrase."},
        {"PrivateKey", Text, None, "\"-----BEGIN PRIVATE KEY-----\\n...\"",
         "The server's private key, in PEM. Goes before \"KeyFile\"."},
        {"engine", R"({"enum": ["qt", "own"]})", "\"qt\"", "\"own\"",
         "What does TLS: Qt, or the library with OpenSSL."},
        {"minimumSecurity", R"({"type": "integer", "minimum": 0, "maximum": 5})", None, "2",
         "OpenSSL's security level. Needs the engine \"own\"."},
        {"sessionTickets", Boolean, "false", "true",
         "Devices may resume sessions. Needs the engine \"own\"."},
        {"systemCAs", Boolean, None, "false", "Whether the system's CAs vouch for devices, too."},
        {"tlsDebug", Boolean, "false", "true",
         "A device hears why its certificate is refused, and so does the log."},
        {"tlsVersion", R"({"enum": ["1.2", "1.2+", "1.3", "1.3+"]})", None, "\"1.3+\"",
         "The version of TLS; with a plus, or a later one."},
        {"verifyPeer", Boolean, "true", "false", "Whether devices must show a certificate."},
}};

QJsonObject parsed(const char *object)
{
    return QJsonDocument::fromJson(object).object();
}

// A document is an array or an object.
QJsonValue parsedValue(const char *value)
{
    return QJsonDocument::fromJson(QByteArray("[") + value + ']').array().first();
}

template<class Entries>
QJsonObject propertiesOf(const Entries &entries)
{
    QJsonObject properties;
    for (const Entry &entry : entries) {
        QJsonObject property = parsed(entry.type);
        property.insert(QStringLiteral("description"), QLatin1String(entry.description));
        if (entry.byDefault)
            property.insert(QStringLiteral("default"), parsedValue(entry.byDefault));
        property.insert(QStringLiteral("examples"), QJsonArray{parsedValue(entry.example)});
        properties.insert(QLatin1String(entry.name), property);
    }
    return properties;
}

// An object that has these keys and no others.
template<class Entries>
void close(QJsonObject &object, const Entries &entries)
{
    object.insert(QStringLiteral("additionalProperties"), false);
    object.insert(QStringLiteral("properties"), propertiesOf(entries));
}

template<class Entries>
void closeProperty(QJsonObject &properties, QLatin1String name, const Entries &entries)
{
    QJsonObject property = properties.value(name).toObject();
    close(property, entries);
    properties.insert(name, property);
}

} // namespace

QJsonObject schema::configuration()
{
    QJsonObject result{
            {QStringLiteral("$schema"),
             QStringLiteral("https://json-schema.org/draft/2020-12/schema")},
            {QStringLiteral("title"), QStringLiteral("Configuration of tcpinputplugin2")},
            {QStringLiteral("type"), QStringLiteral("object")}};
    close(result, Keys);
    const QString propertiesKey = QStringLiteral("properties");
    QJsonObject properties = result.value(propertiesKey).toObject();
    closeProperty(properties, QLatin1String("limits"), LimitKeys);
    closeProperty(properties, QLatin1String("proxyProtocol"), ProxyKeys);
    closeProperty(properties, QLatin1String("ssl"), TlsKeys);
    result.insert(propertiesKey, properties);
    return result;
}
