/*
 * Exercises the app server's login and common request handlers in process, with no HTTP in
 * between, and checks both the answers and the rows they leave in SQLite. A test builds a JSON
 * envelope, passes it to the handlers through login(), send() or a direct call, then reads the
 * database over a separate read-only connection. init() gives each test function and data row a
 * new database and new handlers, and sets the shared clock m_now back to kStart; tests move that
 * clock instead of waiting. The last two tests use RequestReplay alone, without a store.
 */
#include "server/app_server/app_handlers.h"
#include "server/app_server/app_store.h"
#include "server/app_server/request_replay.h"
#include "server/common/signed_token.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using merisk::AppHandlers;

namespace {

// Unix time in seconds at which init() starts the clock. Expected times are derived from it: a
// login token issued now expires at kStart + 30 * kDay = 1702592000.
const qint64 kStart = 1700000000;
const qint64 kDay = 24 * 3600;
const QString kDevice = QStringLiteral("0123456789abcdef0123456789abcdef");

// A fresh request id for every envelope, as the client makes them.
QString nextRequestId()
{
    // Atomic because concurrentLogins() builds envelopes on several threads. Two requests sharing
    // an id could otherwise be taken for a retry of one another.
    static std::atomic<int> counter{0};
    // 24 fixed characters plus the counter padded to eight decimal digits make 32 characters, so
    // the first id ends in 00000001.
    return QStringLiteral("fedcba9876543210fedcba98%1").arg(++counter, 8, 10, QLatin1Char('0'));
}

// Wraps the content the way the handlers expect it: as JSON text in a string, not as a nested
// object. Each call takes a new request id, so a test that wants a retry must keep the returned
// envelope and pass it again.
QJsonObject envelope(
    const QString &event, const QJsonObject &content, const QString &language = QStringLiteral("english"))
{
    // The client sends its content as indented JSON text inside the envelope.
    return QJsonObject{{"event_name", event},
        {"content", QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Indented))},
        {"device_id", kDevice}, {"request_id", nextRequestId()}, {"language", language}};
}

// A missing or non-numeric code becomes -1, which matches none of the codes the tests expect.
int codeOf(const QJsonObject &answer)
{
    return answer.value("code").toInt(-1);
}

// Puts the whole answer on one line for failure messages, so a wrong code is reported together
// with the server's message.
QByteArray describe(const QJsonObject &answer)
{
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}

// Reads the database behind the handlers' back, as an operator would.
QList<QStringList> query(const QString &dbPath, const char *sql, const QString &arg = QString())
{
    // Gives each row as a list of texts. A failure to open the file or prepare the statement gives
    // an empty list, the same as a query without matches.
    QList<QStringList> rows;
    sqlite3 *db = nullptr;
    // Read-only, so a check cannot alter what it inspects. SQLite may hand back a handle even when
    // opening fails, which is why the error path closes it too; closing a null handle does
    // nothing.
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        // Tests for null rather than empty: the default argument means there is no parameter to
        // bind, while an empty but non-null text is still bound.
        if (!arg.isNull()) {
            const QByteArray utf8 = arg.toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes. The buffer goes out of scope at the
            // end of this block, before sqlite3_step() reads the parameter.
            sqlite3_bind_text(st, 1, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            QStringList row;
            // Integer columns are converted to text here, so expected values are written as
            // strings, such as "2" for contact.
            for (int i = 0; i < sqlite3_column_count(st); ++i)
                row << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, i)));
            rows << row;
        }
    }
    // The statement must go before the connection, since sqlite3_close() refuses to close while a
    // statement is still open. Finalizing the null left by a failed prepare is harmless.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Log lines collected during logsNeverShowCredentials(). The mutex is there because Qt may call a
// message handler from whichever thread logs.
struct Captured {
    std::mutex mutex;
    QStringList lines;
};
// A Qt message handler is a plain function without a context argument, so it finds its target
// through this global. It points at a local of the log test while that test captures and is null
// otherwise.
Captured *g_captured = nullptr;

// While installed, this takes the place of the previous handler, so captured messages are stored
// and not printed.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    if (g_captured) {
        std::lock_guard<std::mutex> lock(g_captured->mutex);
        g_captured->lines << text;
    }
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row with init() and cleanup()
// around each run.
class TestAppHandlers : public QObject {
    Q_OBJECT

private:
    // Holds the database files of the whole run and deletes them when the test object is
    // destroyed.
    QTemporaryDir m_dir;
    QString m_dbPath;
    // Declared before m_handlers because the handlers are built on *m_store: members are destroyed
    // in reverse order, so the handlers go first.
    std::unique_ptr<merisk::AppStore> m_store;
    std::unique_ptr<AppHandlers> m_handlers;
    // The handlers' clock, in seconds. Atomic because the worker threads of concurrentLogins()
    // read it through the handlers.
    std::atomic<qint64> m_now{kStart};
    // Given to the handlers for signing and used again in joinRtsCredentials() for verifying, so
    // both sides must keep using this one member.
    const QByteArray m_key = QByteArrayLiteral("test-signing-key-0123456789abcdef");

    struct Login {
        QString userId;
        QString token;
    };

    // Signs in through the real handler, so it also writes a user row and a token row that later
    // counts must allow for. It returns a value, so it cannot use QVERIFY; a failed sign-in is
    // logged and gives empty strings.
    Login login(const QString &name)
    {
        const QJsonObject a = m_handlers->handleLogin(envelope("passwordFreeLogin", {{"user_name", name}}));
        const QJsonObject r = a.value("response").toObject();
        if (codeOf(a) != 200)
            qWarning("login of %s failed: %s", qPrintable(name), describe(a).constData());
        return {r.value("user_id").toString(), r.value("login_token").toString()};
    }

    // A feedback that passes all checks. Tests change one field of it, so a refusal can be traced
    // to that field. The non-ASCII separator in question_type also shows that text survives the
    // way to the database and back.
    QJsonObject feedbackContent(const Login &user)
    {
        return QJsonObject{{"user_id", user.userId}, {"scene_name", "Group Video Call"},
            {"question_type", QStringLiteral(u"Video - Blurry image、Black screen | Other")},
            {"question_desc", "picture freezes after a minute"}, {"contact", 2}, {"login_token", user.token},
            {"platform", "pc"}};
    }

    // Picks the endpoint from the event's prefix: coGetBasicInfos and coSubmitFeedback go to
    // handleCommon(), while joinRTS and changeUserName go to handleLogin(). A new event whose name
    // breaks this pattern needs a direct call instead.
    QJsonObject send(const QString &event, const QJsonObject &content)
    {
        const bool common = event.startsWith(QLatin1String("co"));
        const QJsonObject env = envelope(event, content);
        return common ? m_handlers->handleCommon(env) : m_handlers->handleLogin(env);
    }

private slots:
    // Runs once before the other tests. If it fails, Qt Test skips them all, which suits a missing
    // temporary directory.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // One line per request is noise here; the log test turns them back on.
        QLoggingCategory::setFilterRules(QStringLiteral("merisk.app_server.debug=false\n"
                                                        "merisk.app_server.info=false"));
    }

    void init()
    {
        // The name comes from the test function alone, so all data rows of one function share a
        // path. Removing the file left by the previous row is what gives each row an empty
        // database.
        m_dbPath = m_dir.filePath(QStringLiteral("%1.sqlite").arg(QTest::currentTestFunction()));
        QFile::remove(m_dbPath);
        m_store = std::make_unique<merisk::AppStore>();
        QString error;
        QVERIFY2(m_store->open(m_dbPath, &error), qPrintable(error));
        // Earlier tests may have moved the clock by days, and a token signed in at a later time
        // would miss the expiry values computed from kStart.
        m_now = kStart;
        merisk::AppServerSettings s;
        s.signingKey = m_key;
        s.appId = QStringLiteral("demo_app");
        s.businessId = QStringLiteral("merisk_demo");
        s.appServerUid = QStringLiteral("merisk_app_server");
        // One word is in lower case and one in mixed case, so the rows with BADWORD and eViL show
        // that case is ignored on both sides of the comparison.
        s.blockedWords = QStringList{QStringLiteral("badword"), QStringLiteral("Evil")};
        // The handlers get a function and not a fixed time, so a test that sets m_now changes what
        // they see from the next reading on.
        m_handlers = std::make_unique<AppHandlers>(*m_store, s, [this] { return m_now.load(); });
    }

    // Runs after each test, also after a failed one. The handlers are released before the store
    // they were built on, and the database is closed before init() removes the file for the next
    // row.
    void cleanup()
    {
        m_handlers.reset();
        m_store.reset();
    }

    // Rows come in pairs around each limit: 18 characters pass and 19 do not, U+9FA5 passes and
    // U+9FA6 does not. A malformed name gives 400, while a well-formed one containing a blocked
    // word gives 430; "xxBADWORDxx" has 11 characters, so its length is not the cause.
    void nicknameRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::newRow("letters") << "abc" << 200;
        QTest::newRow("digits only") << "2024" << 200;
        QTest::newRow("18 characters") << QString(18, 'a') << 200;
        QTest::newRow("19 characters") << QString(19, 'a') << 400;
        QTest::newRow("empty") << "" << 400;
        QTest::newRow("space") << "a b" << 400;
        QTest::newRow("underscore") << "a_b" << 400;
        QTest::newRow("hyphen") << "a-b" << 400;
        QTest::newRow("U+4E00") << QString(QChar(0x4E00)) << 200;
        QTest::newRow("U+9FA5 with letters") << QString("Li") + QChar(0x9FA5) << 200;
        QTest::newRow("U+9FA6") << QString(QChar(0x9FA6)) << 400;
        QTest::newRow("accented e") << QStringLiteral(u"caf\u00e9") << 200;
        QTest::newRow("emoji") << QStringLiteral(u"hi\U0001F600") << 400;
        QTest::newRow("blocked, other case") << "xxBADWORDxx" << 430;
        QTest::newRow("blocked, mixed case inside") << "iseViLone" << 430;
    }
    void nicknameRule()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        const QJsonObject a = m_handlers->handleLogin(envelope("passwordFreeLogin", {{"user_name", name}}));
        QCOMPARE(codeOf(a), code);
        QVERIFY(!a.value("message").toString().isEmpty());
        const QJsonObject r = a.value("response").toObject();
        const auto users = query(m_dbPath, "SELECT user_id, user_name FROM users");
        // The database is new, so an accepted name must leave exactly one row, and a refused one
        // must leave none.
        if (code == 200) {
            QCOMPARE(r.value("user_name").toString(), name);
            QVERIFY(!r.value("login_token").toString().isEmpty());
            QCOMPARE(users, (QList<QStringList>{{r.value("user_id").toString(), name}}));
        } else {
            QVERIFY(r.isEmpty());
            QVERIFY(users.isEmpty());
        }
    }

    // The text "2024" is an accepted name, so the number 42 must be refused for its type and not
    // turned into text first. A missing name gets the same 400.
    void loginNameMustBeAString()
    {
        const QJsonObject a
            = m_handlers->handleLogin(envelope("passwordFreeLogin", QJsonObject{{"user_name", 42}}));
        QCOMPARE(codeOf(a), 400);
        QCOMPARE(codeOf(m_handlers->handleLogin(envelope("passwordFreeLogin", {}))), 400);
    }

    void loginStoresOnlyTheTokenHash()
    {
        const Login first = login("abc");
        const Login second = login("abc");
        QVERIFY(!first.token.isEmpty());
        QVERIFY2(first.userId != second.userId, "each sign-in is its own user");
        QVERIFY(first.token != second.token);

        // Repeats the stored form: SHA-256 of the token's UTF-8 bytes as lower-case hex. SQLite
        // compares text case-sensitively by default, so upper-case digits would find nothing.
        const QString hash = QString::fromLatin1(
            QCryptographicHash::hash(first.token.toUtf8(), QCryptographicHash::Sha256).toHex());
        const auto rows
            = query(m_dbPath, "SELECT user_id, expires_at FROM login_tokens WHERE token_hash = ?", hash);
        QCOMPARE(rows, (QList<QStringList>{{first.userId, QString::number(kStart + 30 * kDay)}}));
        // Searching the hash column for the token itself must find nothing, which shows that the
        // plain token was not stored there.
        QVERIFY(query(m_dbPath, "SELECT 1 FROM login_tokens WHERE token_hash = ?", first.token).isEmpty());
    }

    // Four events times seven token cases give 28 rows. A token of the wrong JSON type is a
    // malformed request and gives 400; one that is absent, empty, unknown or expired gives 450,
    // which tells the client to sign in again.
    void loginTokenRequired_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("tokenCase");
        QTest::addColumn<int>("code");
        const QStringList events{"changeUserName", "joinRTS", "coGetBasicInfos", "coSubmitFeedback"};
        const QList<QPair<QString, int>> cases{{"valid", 200}, {"missing", 450}, {"empty", 450}, {"unknown", 450},
            {"one second before expiry", 200}, {"at expiry", 450}, {"number", 400}};
        for (const QString &event : events) {
            for (const auto &c : cases)
                QTest::addRow("%s, %s", qPrintable(event), qPrintable(c.first)) << event << c.first << c.second;
        }
    }
    void loginTokenRequired()
    {
        QFETCH(QString, event);
        QFETCH(QString, tokenCase);
        QFETCH(int, code);
        const Login user = login("abc");
        QJsonObject content;
        if (event == "changeUserName")
            content = {{"user_name", "renamed"}};
        else if (event == "joinRTS")
            content = {{"scenes_name", "videocall"}};
        else if (event == "coGetBasicInfos")
            content = {{"user_id", user.userId}, {"platform", "pc"}};
        else
            content = feedbackContent(user);

        // feedbackContent() already carries a token. It is taken out first so that the "missing"
        // case really sends none.
        content.remove("login_token");
        if (tokenCase == "valid")
            content["login_token"] = user.token;
        else if (tokenCase == "empty")
            content["login_token"] = "";
        else if (tokenCase == "unknown")
            content["login_token"] = QString(user.token).replace(0, 2, "zz");
        else if (tokenCase == "one second before expiry") {
            content["login_token"] = user.token;
            // The sign-in happened at kStart, so 1702591999 is the last second at which the token
            // counts. One second later, in the next case, it is already refused: the expiry time
            // itself is outside the valid range.
            m_now = kStart + 30 * kDay - 1;
        } else if (tokenCase == "at expiry") {
            content["login_token"] = user.token;
            m_now = kStart + 30 * kDay;
        } else if (tokenCase == "number")
            content["login_token"] = 12345;

        const QJsonObject a = send(event, content);
        QVERIFY2(codeOf(a) == code, describe(a).constData());
    }

    void loginTokenOfAnotherUser_data()
    {
        QTest::addColumn<QString>("event");
        QTest::newRow("coGetBasicInfos") << "coGetBasicInfos";
        QTest::newRow("coSubmitFeedback") << "coSubmitFeedback";
    }
    void loginTokenOfAnotherUser()
    {
        QFETCH(QString, event);
        const Login alice = login("alice");
        const Login bob = login("bob");
        QJsonObject content = feedbackContent(alice);
        // The token is valid but belongs to Alice while user_id names Bob. The answer is 450, as
        // for a bad token, so the handlers must compare the two and not merely find the token.
        content["user_id"] = bob.userId;
        QCOMPARE(codeOf(send(event, content)), 450);
        QVERIFY(query(m_dbPath, "SELECT id FROM feedback").isEmpty());
    }

    // Expired tokens are cleared by the sweep, valid ones stay.
    void sweepRemovesOnlyExpiredTokens()
    {
        // Signed in on day 0, this token expires on day 30; the one from day 20 lasts until day
        // 50. A sweep at day 30 therefore removes one, and a second sweep finds nothing left.
        const Login early = login("early");
        m_now = kStart + 20 * kDay;
        const Login late = login("late");
        m_now = kStart + 30 * kDay;
        QCOMPARE(m_handlers->sweepExpiredTokens(), 1);
        QCOMPARE(m_handlers->sweepExpiredTokens(), 0);
        QCOMPARE(query(m_dbPath, "SELECT user_id FROM login_tokens"), (QList<QStringList>{{late.userId}}));
        QCOMPARE(codeOf(send("coGetBasicInfos", {{"login_token", late.token}, {"platform", "pc"}})), 200);
        QCOMPARE(codeOf(send("coGetBasicInfos", {{"login_token", early.token}, {"platform", "pc"}})), 450);
    }

    // Token look-ups must not wait for a write in progress elsewhere (the
    // database is in WAL mode and readers have connections of their own).
    void tokenLookupDuringAWrite()
    {
        // Signing in writes to the database, so it has to happen before the other connection takes
        // the write lock.
        const Login user = login("abc");
        sqlite3 *other = nullptr;
        QCOMPARE(sqlite3_open_v2(m_dbPath.toUtf8().constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The transaction is left open, so the write lock is held for as long as the look-up below
        // runs.
        QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE; DELETE FROM feedback;", nullptr, nullptr, nullptr), SQLITE_OK);
        QElapsedTimer timer;
        timer.start();
        const QJsonObject a = send("coGetBasicInfos", {{"login_token", user.token}, {"platform", "pc"}});
        const qint64 waited = timer.elapsed();
        // The lock is released and the connection closed before the checks, because a failing
        // QVERIFY2 returns at once and would leave both behind for the next test.
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        QVERIFY2(codeOf(a) == 200, describe(a).constData());
        // A look-up that waited would have waited the busy time-out (2 s).
        QVERIFY2(waited < 1000, qPrintable(QString::number(waited)));
    }

    // The column holds a QJsonValue so that a row can also send something other than a string.
    void changeUserName_data()
    {
        QTest::addColumn<QJsonValue>("newName");
        QTest::addColumn<int>("code");
        QTest::newRow("valid") << QJsonValue("Renamed1") << 200;
        QTest::newRow("ideographs") << QJsonValue(QStringLiteral(u"\u4e2d\u6587")) << 200;
        QTest::newRow("punctuation") << QJsonValue("bad!") << 400;
        QTest::newRow("19 characters") << QJsonValue(QString(19, 'x')) << 400;
        QTest::newRow("empty") << QJsonValue("") << 400;
        QTest::newRow("not a string") << QJsonValue(7) << 400;
        QTest::newRow("blocked") << QJsonValue("myEVILname") << 430;
    }
    void changeUserName()
    {
        QFETCH(QJsonValue, newName);
        QFETCH(int, code);
        const Login user = login("before");
        const QJsonObject a = send("changeUserName", {{"user_name", newName}, {"login_token", user.token}});
        QVERIFY2(codeOf(a) == code, describe(a).constData());
        // A refused change must leave the old name in place, so the stored name is compared for
        // refusals as well as for successes.
        const QString stored = code == 200 ? newName.toString() : QStringLiteral("before");
        QCOMPARE(query(m_dbPath, "SELECT user_name FROM users WHERE user_id = ?", user.userId),
            (QList<QStringList>{{stored}}));
    }

    void joinRtsCredentials()
    {
        const Login user = login("abc");
        const QJsonObject a = send("joinRTS", {{"scenes_name", "videocall"}, {"login_token", user.token}});
        QCOMPARE(codeOf(a), 200);
        const QJsonObject r = a.value("response").toObject();
        QCOMPARE(r.value("app_id").toString(), QStringLiteral("demo_app"));
        QCOMPARE(r.value("server_url").toString(), QStringLiteral("merisk_app_server"));
        QCOMPARE(r.value("bid").toString(), QStringLiteral("merisk_demo"));

        const QByteArray rtm = r.value("rtm_token").toString().toLatin1();
        // Checked as if one minute had passed, so the token must outlast the moment it was issued.
        // Its expiry is one day after sign-in, kStart + 86400 = 1700086400.
        const auto rtmCheck = merisk::verifyToken(m_key, rtm, merisk::TokenKind::Rtm, m_now + 60);
        QVERIFY(rtmCheck.ok());
        QCOMPARE(rtmCheck.claims.userId, user.userId);
        QCOMPARE(rtmCheck.claims.appId, QStringLiteral("demo_app"));
        QCOMPARE(rtmCheck.claims.expiresAt, kStart + kDay);

        // The signature is bound to one server: its claim must repeat the server_url of the same
        // answer, or that server would have no reason to accept it.
        const QByteArray signature = r.value("server_signature").toString().toLatin1();
        const auto srvCheck = merisk::verifyToken(m_key, signature, merisk::TokenKind::Srv, m_now + 60);
        QVERIFY(srvCheck.ok());
        QCOMPARE(srvCheck.claims.userId, user.userId);
        QCOMPARE(srvCheck.claims.server, r.value("server_url").toString());

        // Neither credential can stand in for the other, and neither survives an edit.
        QCOMPARE(
            merisk::verifyToken(m_key, rtm, merisk::TokenKind::Srv, m_now).status, merisk::TokenStatus::WrongKind);
        QByteArray tampered = rtm;
        // Swaps in a different letter whatever was there before; writing a fixed 'A' would change
        // nothing if the token already had one at this position.
        tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
        QCOMPARE(merisk::verifyToken(m_key, tampered, merisk::TokenKind::Rtm, m_now).status,
            merisk::TokenStatus::BadSignature);
    }

    // An undefined value stands for leaving the key out, which the test does by not setting it.
    void joinRtsBadScene_data()
    {
        QTest::addColumn<QJsonValue>("scene");
        QTest::newRow("unknown scene") << QJsonValue("karaoke");
        QTest::newRow("number") << QJsonValue(1);
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined);
    }
    void joinRtsBadScene()
    {
        QFETCH(QJsonValue, scene);
        const Login user = login("abc");
        QJsonObject content{{"login_token", user.token}};
        if (!scene.isUndefined())
            content["scenes_name"] = scene;
        const QJsonObject a = send("joinRTS", content);
        QCOMPARE(codeOf(a), 400);
        // The login token is valid here, so the 400 comes from the scene, and the refusal must not
        // carry a credential.
        QVERIFY(!a.value("response").toObject().contains("rtm_token"));
    }

    void basicInfos_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("videoCallName");
        QTest::newRow("english") << "english"
                                 << "Group Video Call";
        QTest::newRow("chinese") << "chinese" << QStringLiteral(u"\u89c6\u9891\u901a\u8bdd");
    }
    void basicInfos()
    {
        QFETCH(QString, language);
        QFETCH(QString, videoCallName);
        const Login user = login("abc");
        // Calls the handler directly because send() uses the default language.
        const QJsonObject a = m_handlers->handleCommon(envelope("coGetBasicInfos",
            {{"user_id", user.userId}, {"login_token", user.token}, {"platform", "pc"}}, language));
        QCOMPARE(codeOf(a), 200);
        const QJsonObject r = a.value("response").toObject();

        // The video-call names go into a list, so a second entry with the same mark would make the
        // comparison fail. For the other scenes it is enough that at least one exists.
        QStringList videoCallNames;
        QSet<QString> otherMarks;
        for (const QJsonValue &v : r.value("scene_info_list").toArray()) {
            const QJsonObject scene = v.toObject();
            QVERIFY(scene.value("name").isString());
            if (scene.value("mark").toString() == "videocall")
                videoCallNames << scene.value("name").toString();
            else
                otherMarks << scene.value("mark").toString();
        }
        QCOMPARE(videoCallNames, QStringList{videoCallName});
        QVERIFY(!otherMarks.isEmpty());

        int withSubTopics = 0;
        int withoutSubTopics = 0;
        for (const QJsonValue &v : r.value("feedback_type_list").toArray()) {
            const QJsonObject t = v.toObject();
            QVERIFY(!t.value("name").toString().isEmpty());
            const QJsonArray subs = t.value("feedback_type_list").toArray();
            for (const QJsonValue &s : subs)
                QVERIFY(!s.toObject().value("name").toString().isEmpty());
            // The conditional picks which counter to increment. Both must end above zero: the list
            // has to offer topics with sub-topics as well as topics without.
            ++(subs.isEmpty() ? withoutSubTopics : withSubTopics);
        }
        QVERIFY(withSubTopics > 0);
        QVERIFY(withoutSubTopics > 0);
    }

    void feedbackIsStored()
    {
        const Login user = login("abc");
        // Moves the clock past the sign-in, so created_at must be 1700000005 and cannot be the
        // sign-in time.
        m_now = kStart + 5;
        const QJsonObject a = send("coSubmitFeedback", feedbackContent(user));
        QVERIFY2(codeOf(a) == 200, describe(a).constData());
        const auto rows = query(m_dbPath,
            "SELECT user_id, scene_name, question_type, question_desc, contact, platform,"
            " device_id, language, created_at FROM feedback");
        // The device id and language come from the envelope and the rest of the text from the
        // content, so this row covers both sources. Numbers are compared as text because query()
        // returns text.
        QCOMPARE(rows,
            (QList<QStringList>{{user.userId, "Group Video Call",
                QStringLiteral(u"Video - Blurry image、Black screen | Other"), "picture freezes after a minute",
                "2", "pc", kDevice, "english", QString::number(kStart + 5)}}));
    }

    // Each row changes one field of a valid feedback. The pairs 200/201 and 64/65 mark the longest
    // accepted lengths. An empty description is allowed but an empty scene name is not, and
    // contact must be the whole number 1 or 2, so 1.5 and the text "2" are refused.
    void feedbackChecked_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<int>("code");
        const QJsonValue missing(QJsonValue::Undefined);
        QTest::newRow("blocked description") << "question_desc" << QJsonValue("so BadWord here") << 430;
        QTest::newRow("200-character description") << "question_desc" << QJsonValue(QString(200, 'd')) << 200;
        QTest::newRow("201-character description") << "question_desc" << QJsonValue(QString(201, 'd')) << 400;
        QTest::newRow("empty description") << "question_desc" << QJsonValue("") << 200;
        QTest::newRow("description a number") << "question_desc" << QJsonValue(3) << 400;
        QTest::newRow("contact 1") << "contact" << QJsonValue(1) << 200;
        QTest::newRow("contact 0") << "contact" << QJsonValue(0) << 400;
        QTest::newRow("contact 3") << "contact" << QJsonValue(3) << 400;
        QTest::newRow("contact 1.5") << "contact" << QJsonValue(1.5) << 400;
        QTest::newRow("contact as text") << "contact" << QJsonValue("2") << 400;
        QTest::newRow("contact missing") << "contact" << missing << 400;
        QTest::newRow("scene missing") << "scene_name" << missing << 400;
        QTest::newRow("scene empty") << "scene_name" << QJsonValue("") << 400;
        QTest::newRow("topics an array") << "question_type" << QJsonValue(QJsonArray{"Video"}) << 400;
        QTest::newRow("platform a number") << "platform" << QJsonValue(1) << 400;
        QTest::newRow("64-character platform") << "platform" << QJsonValue(QString(64, 'p')) << 200;
        QTest::newRow("65-character platform") << "platform" << QJsonValue(QString(65, 'p')) << 400;
        QTest::newRow("megabyte platform") << "platform" << QJsonValue(QString(1 << 20, 'p')) << 400;
    }
    void feedbackChecked()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(int, code);
        const Login user = login("abc");
        QJsonObject content = feedbackContent(user);
        if (value.isUndefined())
            content.remove(key);
        else
            content[key] = value;
        const QJsonObject a = send("coSubmitFeedback", content);
        QVERIFY2(codeOf(a) == code, describe(a).constData());
        // Refusals are also checked in the table, since a handler could answer with an error after
        // it had already inserted the row.
        QCOMPARE(
            query(m_dbPath, "SELECT count(*) FROM feedback"), (QList<QStringList>{{code == 200 ? "1" : "0"}}));
    }

    // Stored with every report, so bounded like the content's fields.
    void feedbackEnvelopeFieldsBounded_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("code");
        QTest::newRow("64-character device id") << "device_id" << 64 << 200;
        QTest::newRow("65-character device id") << "device_id" << 65 << 400;
        QTest::newRow("megabyte device id") << "device_id" << (1 << 20) << 400;
        QTest::newRow("64-character language") << "language" << 64 << 200;
        QTest::newRow("65-character language") << "language" << 65 << 400;
    }
    void feedbackEnvelopeFieldsBounded()
    {
        QFETCH(QString, key);
        QFETCH(int, length);
        QFETCH(int, code);
        const Login user = login("abc");
        QJsonObject env = envelope("coSubmitFeedback", feedbackContent(user));
        // Replaces the field in an otherwise valid envelope; 1 << 20 gives 1048576 characters.
        env[key] = QString(length, 'e');
        const QJsonObject a = m_handlers->handleCommon(env);
        QVERIFY2(codeOf(a) == code, describe(a).constData());
        QCOMPARE(
            query(m_dbPath, "SELECT count(*) FROM feedback"), (QList<QStringList>{{code == 200 ? "1" : "0"}}));
    }

    void badEnvelope_data()
    {
        QTest::addColumn<bool>("loginEndpoint");
        QTest::addColumn<QJsonObject>("env");
        const QJsonObject good = envelope("passwordFreeLogin", {{"user_name", "abc"}});
        // Copies the valid envelope and changes or removes a single key, so each row differs from
        // an acceptable request in one respect.
        auto with = [&good](const QString &key, const QJsonValue &value) {
            QJsonObject e = good;
            if (value.isUndefined())
                e.remove(key);
            else
                e[key] = value;
            return e;
        };
        QTest::newRow("no event_name") << true << with("event_name", QJsonValue::Undefined);
        QTest::newRow("event_name a number") << true << with("event_name", 3);
        QTest::newRow("unknown event") << true << with("event_name", "dropTables");
        QTest::newRow("no content") << true << with("content", QJsonValue::Undefined);
        QTest::newRow("content an object, not text") << true << with("content", QJsonObject{{"user_name", "abc"}});
        QTest::newRow("content not JSON") << true << with("content", "{\"user_name\": ");
        QTest::newRow("content a JSON array") << true << with("content", "[\"abc\"]");
        // Both values are acceptable names, so the refusal is due to the repeated key and not to
        // the name.
        QTest::newRow("content with a repeated key")
            << true << with("content", "{\"user_name\": \"abc\", \"user_name\": \"abd\"}");
        QTest::newRow("device_id a number") << true << with("device_id", 5);
        QTest::newRow("language an object") << true << with("language", QJsonObject{});
        QTest::newRow("login event at the common endpoint") << false << good;
        // The token "x" is no valid one either, yet the expected code is 400 and not 450: an event
        // at the wrong endpoint is refused as such, whatever its token.
        QTest::newRow("common event at the login endpoint")
            << true << envelope("coGetBasicInfos", {{"login_token", "x"}});
        QTest::newRow("empty envelope") << true << QJsonObject{};
    }
    void badEnvelope()
    {
        QFETCH(bool, loginEndpoint);
        QFETCH(QJsonObject, env);
        const QJsonObject a = loginEndpoint ? m_handlers->handleLogin(env) : m_handlers->handleCommon(env);
        QCOMPARE(codeOf(a), 400);
        QVERIFY(!a.value("message").toString().isEmpty());
        QVERIFY(a.value("response").isObject());
        // The envelope most rows start from would create a user, so an empty table shows that the
        // refusal came before any write.
        QVERIFY(query(m_dbPath, "SELECT user_id FROM users").isEmpty());
    }

    void logsNeverShowCredentials()
    {
        // Turns on the most detailed level, where the requests and answers themselves are most
        // likely to be written out.
        QLoggingCategory::setFilterRules(QStringLiteral("merisk.app_server.debug=true"));
        Captured captured;
        g_captured = &captured;
        const QtMessageHandler previous = qInstallMessageHandler(captureMessage);

        const Login user = login("abc");
        const QJsonObject rts = send("joinRTS", {{"scenes_name", "videocall"}, {"login_token", user.token}});
        const QString stranger = QStringLiteral("Stranger-Token-9f8e7d6c5b4a");
        send("coGetBasicInfos", {{"login_token", stranger}});
        QJsonObject unknownEvent = envelope("someEvent", {{"login_token", stranger}});
        // The event name is free text from the client, so an unknown one must not reach the log
        // unchanged either.
        unknownEvent["event_name"] = stranger + stranger; // a secret pasted where the event goes
        m_handlers->handleLogin(unknownEvent);

        // The handler is put back before the pointer is cleared and before the checks start: a
        // failing check returns early, and the handler must not be left pointing at a local that
        // is gone.
        qInstallMessageHandler(previous);
        g_captured = nullptr;
        QLoggingCategory::setFilterRules(QStringLiteral("merisk.app_server.debug=false\n"
                                                        "merisk.app_server.info=false"));

        // Four requests were handled above, so at least one line for each is expected. Without
        // this, an empty log would pass the search for secrets.
        QVERIFY(captured.lines.size() >= 4);
        const QStringList secrets{user.token, rts["response"]["rtm_token"].toString(),
            rts["response"]["server_signature"].toString(), stranger};
        for (const QString &secret : secrets) {
            // An empty text is contained in every line, so a missing token is reported here
            // instead of as a leak.
            QVERIFY(!secret.isEmpty());
            for (const QString &line : qAsConst(captured.lines))
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
        const QString all = captured.lines.join('\n');
        QVERIFY(all.contains("joinRTS"));
        // The content is JSON text inside a JSON string, hence the escaped quotes in the log. The
        // client's indented form has a space after the colon and the expected text has none, so
        // the content is written out again in compact form while it is masked.
        QVERIFY2(all.contains("login_token\\\":\\\"******"), qPrintable(all));
    }

    void maskCredentials()
    {
        // Places credentials at different depths: inside the content text of a nested envelope, in
        // an object within that content, and in an object within an array.
        const QJsonObject env
            = envelope("joinRTS", {{"login_token", "T0KEN"}, {"nested", QJsonObject{{"rtc_token", "R"}}}});
        const QJsonObject masked = merisk::maskCredentials(
            QJsonObject{{"envelope", env}, {"list", QJsonArray{QJsonObject{{"server_signature", "S"}}}}});
        const QByteArray text = QJsonDocument(masked).toJson();
        QVERIFY2(!text.contains("T0KEN") && !text.contains("\"R\"") && !text.contains("\"S\""), text.constData());
        // The masked content must still parse as JSON with its keys in place; values are replaced,
        // not removed, and fields such as event_name stay readable.
        const QJsonObject content
            = QJsonDocument::fromJson(masked["envelope"]["content"].toString().toUtf8()).object();
        QVERIFY(content.contains("login_token"));
        QCOMPARE(masked["envelope"]["event_name"].toString(), QStringLiteral("joinRTS"));
    }

    // HTTP workers call the handlers from several threads at once.
    void concurrentLogins()
    {
        constexpr int threads = 4;
        constexpr int perThread = 20;
        std::atomic<int> ok{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // The thread number is captured by value because the loop changes it while the thread
            // runs; the rest is shared by reference and outlives the threads, which are joined
            // below.
            workers.emplace_back([&, t] {
                for (int i = 0; i < perThread; ++i) {
                    const QJsonObject a = m_handlers->handleLogin(
                        envelope("passwordFreeLogin", {{"user_name", QStringLiteral("u%1x%2").arg(t).arg(i)}}));
                    const QString token = a["response"]["login_token"].toString();
                    // Uses the token straight away, so a sign-in must be visible to token look-ups
                    // as soon as its answer is returned, even with other threads writing.
                    const QJsonObject b = m_handlers->handleLogin(
                        envelope("joinRTS", {{"scenes_name", "videocall"}, {"login_token", token}}));
                    if (codeOf(a) == 200 && codeOf(b) == 200)
                        ++ok;
                }
            });
        }
        // All threads are joined before the first check, since a failing check returns and
        // destroying a thread that is still joinable ends the program.
        for (auto &w : workers)
            w.join();
        QCOMPARE(ok.load(), threads * perThread);
        // 4 threads with 20 sign-ins each must give 80 different user ids; a duplicate would lower
        // the count.
        QCOMPARE(query(m_dbPath, "SELECT count(DISTINCT user_id) FROM users"),
            (QList<QStringList>{{QString::number(threads * perThread)}}));
    }

    // A request the client sends again after its time-out gets the first
    // answer and changes nothing; one that differs in anything is new.
    void retriedRequestChangesNothing_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("retry");
        QTest::addColumn<bool>("sameAnswer");
        QTest::newRow("sign-in, resent") << "passwordFreeLogin" << "same" << true;
        QTest::newRow("sign-in without request id, resent") << "passwordFreeLogin" << "same, no request id" << true;
        QTest::newRow("sign-in, resent after the window") << "passwordFreeLogin" << "after the window" << false;
        QTest::newRow("sign-in, another device") << "passwordFreeLogin" << "other device" << false;
        QTest::newRow("sign-in, renamed meanwhile") << "passwordFreeLogin" << "renamed" << false;
        QTest::newRow("feedback, resent") << "coSubmitFeedback" << "same" << true;
        QTest::newRow("feedback, same id, other text") << "coSubmitFeedback" << "other content" << false;
        QTest::newRow("feedback, resent after the window") << "coSubmitFeedback" << "after the window" << false;
    }
    // Sends a request, then a second one that is either identical or differs in one respect, and
    // tells from the answers and the row count whether the work was done again.
    void retriedRequestChangesNothing()
    {
        QFETCH(QString, event);
        QFETCH(QString, retry);
        QFETCH(bool, sameAnswer);
        const bool feedback = event == "coSubmitFeedback";
        // Feedback needs a signed-in user. For the sign-in event this adds a user row of its own,
        // under a different request id, which the expected count includes.
        const Login user = login("Retry");
        QJsonObject content = feedback ? feedbackContent(user) : QJsonObject{{"user_name", "Retry"}};
        QJsonObject first = envelope(event, content);
        if (retry == "same, no request id")
            first.remove("request_id");
        // The copy keeps the request id, or its absence, so whatever is changed afterwards is the
        // sole difference between the two requests.
        QJsonObject again = first;
        if (retry == "other device")
            again["device_id"] = "ffffffffffffffffffffffffffffffff";
        if (retry == "other content") {
            content["question_desc"] = "another description";
            again["content"] = QString::fromUtf8(QJsonDocument(content).toJson());
        }

        auto handle = [&](const QJsonObject &env) {
            return feedback ? m_handlers->handleCommon(env) : m_handlers->handleLogin(env);
        };
        const QJsonObject a = handle(first);
        QVERIFY2(codeOf(a) == 200, describe(a).constData());
        // A rename with the token from the first answer makes that answer out of date, so the
        // repeated sign-in must create a new user instead of returning the old name.
        if (retry == "renamed") {
            const QJsonObject renamed = send("changeUserName",
                {{"user_name", "Other"}, {"login_token", a["response"]["login_token"].toString()}});
            QCOMPARE(codeOf(renamed), 200);
        }
        if (retry == "after the window")
            m_now += 121;
        const QJsonObject b = handle(again);
        QVERIFY2(codeOf(b) == 200, describe(b).constData());
        if (!feedback) // a feedback's answer is the same either way; its rows tell
            QCOMPARE(a == b, sameAnswer);
        const QString table = feedback ? "feedback" : "users";
        // One row from login("Retry") when the event is a sign-in.
        const int expected = (feedback ? 0 : 1) + (sameAnswer ? 1 : 2);
        // For sign-ins this means 1 + 1 = 2 users when the answer is reused and 1 + 2 = 3 when it
        // is not; for feedback 1 row or 2.
        QCOMPARE(query(m_dbPath, QStringLiteral("SELECT count(*) FROM %1").arg(table).toUtf8().constData()),
            (QList<QStringList>{{QString::number(expected)}}));
    }

    // Only a success is kept: a refused request runs again, so a retry is
    // judged on what holds now.
    void refusedRequestRunsAgain()
    {
        const Login user = login("abc");
        QJsonObject content = feedbackContent(user);
        // The rest of the content is valid, so both attempts are refused because of the token. The
        // same envelope, and with it the same request id, is sent twice.
        content["login_token"] = "not-a-token";
        const QJsonObject env = envelope("coSubmitFeedback", content);
        QCOMPARE(codeOf(m_handlers->handleCommon(env)), 450);
        QCOMPARE(codeOf(m_handlers->handleCommon(env)), 450);
        QCOMPARE(query(m_dbPath, "SELECT count(*) FROM feedback"), (QList<QStringList>{{"0"}}));
    }

    // A retry that arrives while the first attempt is still being handled
    // waits for it and gets its answer; the work is done once.
    void retryDuringTheFirstAttemptWaitsForIt()
    {
        merisk::RequestReplay replay(merisk::RequestReplay::Limits(), [] { return kStart; });
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> runs{0};
        // Counts its runs and then blocks until the test opens the gate. The run number is part of
        // the answer, so an answer from a second run would also differ in content.
        auto slowHandler = [&] {
            ++runs;
            std::unique_lock<std::mutex> lock(gate);
            opened.wait(lock, [&] { return open; });
            return AppHandlers::answer(200, "ok", QJsonObject{{"n", runs.load()}});
        };
        const QByteArray key = merisk::RequestReplay::keyOf("/x", envelope("coSubmitFeedback", {{"a", 1}}));
        const QJsonObject busy = AppHandlers::answer(500, "busy");
        QJsonObject first, second;
        std::thread a([&] { first = replay.run(key, slowHandler, busy); });
        // Waits until the first thread is inside the handler, so the second one cannot become the
        // first attempt.
        QTRY_COMPARE(runs.load(), 1);
        std::thread b([&] { second = replay.run(key, slowHandler, busy); });
        // Gives the second thread time to reach run() while the first is still blocked.
        QTest::qWait(50);
        {
            // Set under the mutex the handler waits with, so the change cannot fall between its
            // test of the flag and its going to sleep, which would lose the wake-up.
            std::lock_guard<std::mutex> lock(gate);
            open = true;
        }
        opened.notify_all();
        // Both answers are written by the threads, so they may be read only after the joins.
        a.join();
        b.join();
        QCOMPARE(runs.load(), 1);
        QCOMPARE(first.value("code").toInt(), 200);
        QCOMPARE(second, first);
    }

    // However many requests come, only the newest answers are kept.
    void keepsABoundedNumberOfAnswers()
    {
        merisk::RequestReplay::Limits limits;
        limits.maxAnswers = 8;
        // The clock stands still, so no answer can drop out because of its age; what disappears
        // does so because of the limit of 8.
        merisk::RequestReplay replay(limits, [] { return kStart; });
        int runs = 0;
        auto handler = [&] { return AppHandlers::answer(200, "ok", QJsonObject{{"n", ++runs}}); };
        QList<QByteArray> keys;
        for (int i = 0; i < 50; ++i) {
            // Content and request id differ on each pass, so this makes 50 separate keys and none
            // of the runs is taken for a retry.
            keys << merisk::RequestReplay::keyOf("/x", envelope("coSubmitFeedback", {{"i", i}}));
            replay.run(keys.last(), handler, {});
        }
        QCOMPARE(replay.storedAnswers(), 8);
        replay.run(keys.last(), handler, {});
        QCOMPARE(runs, 50); // the newest is still there
        // The first key was pushed out by the later ones, so the handler runs again and the count
        // rises from 50 to 51.
        replay.run(keys.first(), handler, {});
        QCOMPARE(runs, 51); // the oldest is not
    }
};

// Uses a main function without a GUI application, so the tests run on machines that have no
// display.
QTEST_GUILESS_MAIN(TestAppHandlers)
#include "tst_app_handlers.moc"
