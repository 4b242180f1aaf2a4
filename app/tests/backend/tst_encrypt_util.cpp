#include "backend/app_settings.h"
#include "backend/encrypt_util.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "support/await_task.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

// Test key material and an independent encryptor, all made here with OpenSSL.
struct RsaKey
{
    EVP_PKEY *key = nullptr;
    RsaKey() : key(EVP_RSA_gen(1024)) {}
    ~RsaKey() { EVP_PKEY_free(key); }
    QByteArray privatePem() const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        char *data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        QByteArray pem(data, n);
        BIO_free(bio);
        return pem;
    }
    QByteArray encrypt(const QByteArray &plain) const
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        size_t len = 0;
        const auto *in = reinterpret_cast<const unsigned char *>(plain.constData());
        EVP_PKEY_encrypt(ctx, nullptr, &len, in, plain.size());
        QByteArray out(static_cast<qsizetype>(len), '\0');
        EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &len, in, plain.size());
        EVP_PKEY_CTX_free(ctx);
        out.truncate(static_cast<qsizetype>(len));
        return out;
    }
};

// AES-CBC with PKCS#7 padding the way the service pads; key and IV given as bytes.
QByteArray aesEncrypt(const QByteArray &key, const QByteArray &iv, QByteArray plain)
{
    const int pad = 16 - plain.size() % 16;
    plain.append(QByteArray(pad, static_cast<char>(pad)));
    const EVP_CIPHER *cipher = key.size() == 16 ? EVP_aes_128_cbc()
        : key.size() == 24                      ? EVP_aes_192_cbc()
                                                : EVP_aes_256_cbc();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    QByteArray out(plain.size() + 16, '\0');
    int len = 0, total = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &len,
                      reinterpret_cast<const unsigned char *>(plain.constData()), plain.size());
    total = len;
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + total, &len);
    EVP_CIPHER_CTX_free(ctx);
    out.truncate(total + len);
    return out;
}

QString b64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class TestEncryptUtil : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    RsaKey m_key;

private slots:
    void initTestCase()
    {
        // The private key reaches EncryptUtils the way it does in the app: through the settings.
        const QString path = m_dir.filePath(QStringLiteral("settings.json"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(QJsonObject{{"rsaPrivateKeyPem", QString::fromLatin1(m_key.privatePem())}}).toJson());
        f.close();
        QString error;
        QVERIFY2(AppSettings::load(path, &error), qPrintable(error));
    }

    void decryptsTheNodeAnswer_data()
    {
        QTest::addColumn<QString>("keyText");
        QTest::addColumn<QByteArray>("document");
        const QByteArray shortDoc = R"({"id":7,"nodePwd":"pw","nodeNo":"N1"})";
        const QByteArray blockDoc = R"({"id":1,"nodeNo":"N1234567890a"})"; // 32 bytes: two whole blocks
        QCOMPARE(blockDoc.size() % 16, 0);
        QTest::newRow("16 characters, AES-128") << QStringLiteral("0123456789abcdef") << shortDoc;
        QTest::newRow("24 characters, AES-192") << QStringLiteral("abcdefghijklmnopqrstuvwx") << shortDoc;
        QTest::newRow("32 characters, AES-256") << QStringLiteral("ABCDEFGHIJKLMNOPqrstuvwxyz012345") << shortDoc;
        QTest::newRow("whole blocks, full padding block") << QStringLiteral("0123456789abcdef") << blockDoc;
        QTest::newRow("non-ASCII text") << QStringLiteral("ABCDEFGHIJKLMNOPqrstuvwxyz012345")
                                        << QByteArray(R"({"serverRegion":"香港 01"})");
    }
    void decryptsTheNodeAnswer()
    {
        QFETCH(QString, keyText);
        QFETCH(QByteArray, document);
        const QByteArray keyBytes = keyText.toLatin1();
        // The key is all of the key text, the IV its first 16 characters.
        const QByteArray cipher = aesEncrypt(keyBytes, keyBytes.left(16), document);

        const QString gotKey = awaitTask(EncryptUtils::decryptRsa(b64(m_key.encrypt(keyBytes))));
        QCOMPARE(gotKey, keyText);

        const QString plain = EncryptUtils::decryptAesV2(b64(cipher), gotKey);
        // Padding is not removed: as many bytes as the ciphertext.
        QCOMPARE(plain.toUtf8().size(), cipher.size());
        if (document.size() % 16 == 0)
            QCOMPARE(plain.toUtf8().right(16), QByteArray(16, '\x10'));
        QCOMPARE(EncryptUtils::cutAtFirstBrace(plain), QString::fromUtf8(document));
        QVERIFY(QJsonDocument::fromJson(EncryptUtils::cutAtFirstBrace(plain).toUtf8()).isObject());
    }

    void rsaKeyTextIsDecodedLeniently()
    {
        // Malformed UTF-8 in the key text becomes U+FFFD instead of failing.
        const QByteArray raw = QByteArray("\xff") + QByteArray(15, 'a');
        const QString keyText = awaitTask(EncryptUtils::decryptRsa(b64(m_key.encrypt(raw))));
        QCOMPARE(keyText, QString(QChar(0xFFFD)) + QString(15, u'a'));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("xxr");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("keyTextOverride"); // used instead of the decrypted key when set
        const QByteArray key = "0123456789abcdef";
        const QString goodXxr = b64(m_key.encrypt(key));
        const QString goodData = b64(aesEncrypt(key, key, R"({"id":1})"));
        RsaKey other;
        QTest::newRow("header not Base64") << QStringLiteral("not*base64!") << goodData << QString();
        QTest::newRow("header not ASCII") << QStringLiteral("密钥") << goodData << QString();
        QTest::newRow("RSA block for another key") << b64(other.encrypt(key)) << goodData << QString();
        QTest::newRow("RSA block of random bytes") << b64(QByteArray(128, '\x5a')) << goodData << QString();
        QTest::newRow("RSA block too short") << b64(QByteArray(16, '\x01')) << goodData << QString();
        QTest::newRow("data not Base64") << goodXxr << QStringLiteral("@@@@") << QString();
        QTest::newRow("ciphertext not whole blocks") << goodXxr << b64(QByteArray(17, 'x')) << QString();
        QTest::newRow("key text of 20 characters") << goodXxr << goodData << QStringLiteral("0123456789abcdefghij");
        QTest::newRow("key text of 15 characters") << goodXxr << goodData << QStringLiteral("0123456789abcde");
        // Plaintext bytes that are not UTF-8.
        QTest::newRow("plaintext not UTF-8")
            << goodXxr << b64(aesEncrypt(key, key, QByteArray("{\"id\":\xff\xfe}"))) << QString();
    }
    void failures()
    {
        QFETCH(QString, xxr);
        QFETCH(QString, data);
        QFETCH(QString, keyTextOverride);
        // The whole decryption the API client runs; every failure must surface as DecryptError.
        auto run = [&]() -> QString {
            const QString keyText = awaitTask(EncryptUtils::decryptRsa(xxr));
            return EncryptUtils::decryptAesV2(data, keyTextOverride.isEmpty() ? keyText : keyTextOverride);
        };
        QVERIFY_THROWS_EXCEPTION(DecryptError, run());
    }

    void rawAesRejectsBadShapes()
    {
        const QByteArray block(16, 'k');
        QVERIFY_THROWS_EXCEPTION(DecryptError, EncryptUtils::aesCbcDecrypt(QByteArray(20, 'k'), block, block));
        QVERIFY_THROWS_EXCEPTION(DecryptError, EncryptUtils::aesCbcDecrypt(block, QByteArray(8, 'i'), block));
        QVERIFY_THROWS_EXCEPTION(DecryptError, EncryptUtils::aesCbcDecrypt(block, block, QByteArray(15, 'c')));
        QCOMPARE(EncryptUtils::aesCbcDecrypt(block, block, QByteArray()).size(), 0);
    }

    void nodeDocumentIsParsedWhole_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::newRow("brace inside a value") << QByteArray("{\"id\":7,\"nodePwd\":\"p}w,{x}\",\"nodeNo\":\"N1\"}");
        QTest::newRow("brace in a value, whole padding block")
            << QByteArray("{\"id\":1,\"nodePwd\":\"a}b}c}d}e}fghi\"}");
        QTest::newRow("nested object") << QByteArray("{\"id\":1,\"extra\":{\"a\":\"}\"},\"nodeNo\":\"N2\"}");
        QTest::newRow("non-ASCII") << QByteArray("{\"serverRegion\":\"香港 }01\"}");
    }
    void nodeDocumentIsParsedWhole()
    {
        QFETCH(QByteArray, document);
        const QByteArray key = "0123456789abcdef";
        const QString plain = EncryptUtils::decryptAesV2(b64(aesEncrypt(key, key, document)), QString::fromLatin1(key));
        const QString got = EncryptUtils::nodeDocument(plain);
        QCOMPARE(got, QString::fromUtf8(document));
        QVERIFY(QJsonDocument::fromJson(got.toUtf8()).isObject());
    }

    void nodeDocumentWithoutValidPaddingIsCut_data()
    {
        QTest::addColumn<QString>("decrypted");
        QTest::addColumn<QString>("document");
        const QString doc = QStringLiteral("{\"a\":\"x\"}"); // 11 characters
        // Not padding: a byte value that does not repeat as often as it says, or is out of range.
        QTest::newRow("count does not match") << doc + QStringLiteral("AAA\x02\x03") << doc;
        QTest::newRow("zero byte") << doc + QStringLiteral("AAAA") + QChar(0) << doc;
        QTest::newRow("value above a block") << doc + QString(5, QChar(0x11)) << doc;
        QTest::newRow("not a whole number of blocks") << doc + QStringLiteral("\x01") << doc;
        QTest::newRow("no brace") << QStringLiteral("no brace") << QString();
    }
    void nodeDocumentWithoutValidPaddingIsCut()
    {
        QFETCH(QString, decrypted);
        QFETCH(QString, document);
        QCOMPARE(EncryptUtils::nodeDocument(decrypted), document);
    }

    void cutKeepsUpToTheFirstBrace()
    {
        QCOMPARE(EncryptUtils::cutAtFirstBrace(QStringLiteral("{\"a\":1}\x03\x03\x03")), QStringLiteral("{\"a\":1}"));
        QCOMPARE(EncryptUtils::cutAtFirstBrace(QStringLiteral("{\"a\":1}}")), QStringLiteral("{\"a\":1}"));
        QCOMPARE(EncryptUtils::cutAtFirstBrace(QStringLiteral("no brace")), QString());
    }
};

QTEST_GUILESS_MAIN(TestEncryptUtil)
#include "tst_encrypt_util.moc"
