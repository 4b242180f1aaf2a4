/*
 * Checks how a user record is built from a variant map and written back out. Absent and null
 * members take the defaults, unknown members are dropped from the output, and a member of the
 * wrong JSON type raises RecordError instead of being converted.
 */
#include "account/user_entity.h"
#include "backend/json_record.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// JSON fixtures are written with single quotes to keep them readable.
QVariantMap json(const char *text)
{
    // Parse errors are not reported: a malformed fixture turns into an empty map, which fromMap
    // reads as a record of defaults.
    return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).object().toVariantMap();
}
} // namespace

class TestUserEntity : public QObject
{
    Q_OBJECT

private slots:
    void readsAndDefaults()
    {
        const UserEntity empty = UserEntity::fromMap({});
        QCOMPARE(empty.email, QString());
        QCOMPARE(empty.level, 2);
        QCOMPARE(empty.inviteNum, 0);
        const UserEntity nulls = UserEntity::fromMap(
            json("{'email':null,'level':null}"));
        QCOMPARE(nulls, empty);

        // Level 0 differs from the default 2, so a stored zero must not be mistaken for an absent
        // member.
        const UserEntity u = UserEntity::fromMap(json("{'email':'a@qel.dev','level':0,'inviteCode':'X1','inviteNum':3,'setMealExpiredTime':'2026-12-31 23:59:59','extra':1}"));
        QCOMPARE(u.level, 0);
        QCOMPARE(u.inviteCode, QStringLiteral("X1"));
        QCOMPARE(UserEntity::fromMap(u.toMap()), u);
        QCOMPARE(u.toJson(), QStringLiteral("{\"email\":\"a@qel.dev\",\"level\":0,\"inviteCode\":\"X1\","
                                            "\"invitationPageLink\":\"\",\"inviteNum\":3,"
                                            "\"setMealExpiredTime\":\"2026-12-31 23:59:59\"}"));
    }

    void wrongTypesFail_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::newRow("number for email") << QByteArray("{'email':5}");
        // The text '2' would equal the default level if it were converted, so the test expects the
        // exception, not a value.
        QTest::newRow("text for level") << QByteArray("{'level':'2'}");
        QTest::newRow("bool for inviteNum") << QByteArray("{'inviteNum':true}");
    }

    void wrongTypesFail()
    {
        QFETCH(QByteArray, user);
        QVERIFY_THROWS_EXCEPTION(RecordError,
                                 UserEntity::fromMap(json(user.constData())));
    }
};

QTEST_GUILESS_MAIN(TestUserEntity)
#include "tst_user_entity.moc"
