// How much the session adds to reading an answer: onMessageReceived() for
// "return" messages that each find their pending request, next to the bare
// JSON parse of the same text. Measures only; it asserts no timing.

#include "session/session_base.h"

#include "app/app_data_store.h"
#include "app/build_settings.h"
#include "engine/rtc_engine_wrap.h"
#include "json/untrusted_json.h"
#include "tests/fakes/fake_engine.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// Fixed, so that the pool of pending requests below is known to be large enough.
constexpr int kIterations = 2000;
constexpr int kMedianRuns = 9;
constexpr int kPending = kIterations * (kMedianRuns + 2);

void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

QJsonObject answerTemplate()
{
    QJsonArray users;
    for (int i = 0; i < 6; ++i) {
        users.append(QJsonObject{{"user_id", QStringLiteral("user_%1").arg(i)},
                                 {"user_name", QStringLiteral("Participant %1").arg(i)},
                                 {"is_sharing", false},
                                 {"is_mic_on", true},
                                 {"is_camera_on", i % 2 == 0}});
    }
    return {{"message_type", "return"},
            {"code", 200},
            {"message", "ok"},
            {"timestamp", 1718000000000.0},
            {"response", QJsonObject{{"room_id", "call_123456"},
                                     {"rtc_token", "0011223344556677889900112233445566778899"},
                                     {"duration", 431},
                                     {"user_list", users}}}};
}

std::string answerFor(const QString &requestId)
{
    QJsonObject answer = answerTemplate();
    answer.insert("request_id", requestId);
    return QJsonDocument(answer).toJson(QJsonDocument::Indented).toStdString();
}

} // namespace

class BenchSessionMessages : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void onMessageReceivedReturn();
    void rawFromJson();
    void checkedFromJson();

private:
    std::unique_ptr<hux::SessionBase> m_session;
    std::vector<std::string> m_answers;
    // The same answers once more, for the bare parse: both rows read texts
    // that are not hot in the cache from the previous iteration.
    std::vector<QByteArray> m_texts;
    int m_answered = 0;
    QtMessageHandler m_previous = nullptr;
};

void BenchSessionMessages::initTestCase()
{
    // The debug line is part of the cost; writing it to a terminal is not.
    m_previous = qInstallMessageHandler(dropMessages);

    RtsInfo info;
    info.app_id = "app-bench";
    AppDataStore::instance().setRtsInfo(info);
    QCOMPARE(RtcEngineWrap::instance().createEngine("app-bench"), 0);
    zentra_fake::setAutoAnswers(false);

    m_session = std::make_unique<hux::SessionBase>(QUrl("http://127.0.0.1:9/merisk_demo/login"), 3600 * 1000);
    m_session->setUserId("user_0");
    m_session->setLoginToken("bench-login-token");
    m_session->onServerParamsSetResult(200);

    m_answers.reserve(kPending);
    for (int i = 0; i < kPending; ++i) {
        m_session->sendServerMessage("videocallJoinRoom", {}, [this](const QJsonObject &) { ++m_answered; }, false);
        const std::vector<std::string> sent = zentra_fake::sentServerMessages();
        const QString requestId =
            QJsonDocument::fromJson(QByteArray::fromStdString(sent.back())).object().value("request_id").toString();
        m_answers.push_back(answerFor(requestId));
        m_texts.push_back(QByteArray::fromStdString(m_answers.back()));
        // The fake's call log would only grow.
        zentra_fake::reset();
        zentra_fake::setAutoAnswers(false);
    }
}

void BenchSessionMessages::cleanupTestCase()
{
    m_session.reset();
    RtcEngineWrap::instance().destroyEngine();
    qInstallMessageHandler(m_previous);
}

void BenchSessionMessages::onMessageReceivedReturn()
{
    std::size_t next = 0;
    QBENCHMARK {
        m_session->onMessageReceived(hux::build::kAppServerUid, m_answers[next++ % m_answers.size()]);
    }
    // Every measured call must have found its request, or the slower
    // "return" path was not what was measured.
    QVERIFY2(next <= m_answers.size(), "pool of pending requests ran out");
    QCoreApplication::sendPostedEvents();
    QCOMPARE(m_answered, int(next));
    m_answered = 0;
    // What is left pending for the next median run starts after `next`.
    m_answers.erase(m_answers.begin(), m_answers.begin() + static_cast<std::ptrdiff_t>(next));
}

void BenchSessionMessages::rawFromJson()
{
    std::size_t next = 0;
    QBENCHMARK {
        const QJsonDocument document = QJsonDocument::fromJson(m_texts[next++ % m_texts.size()]);
        Q_UNUSED(document)
    }
}

// The parse every received text goes through: the repeated-key check, then
// Qt's parser.
void BenchSessionMessages::checkedFromJson()
{
    std::size_t next = 0;
    QBENCHMARK {
        const QJsonDocument document = merisk::parseUntrustedDocument(m_texts[next++ % m_texts.size()]);
        Q_UNUSED(document)
    }
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    BenchSessionMessages bench;
    QStringList args = QCoreApplication::arguments();
    if (!args.contains("-iterations"))
        args << "-iterations" << QString::number(kIterations);
    if (!args.contains("-median"))
        args << "-median" << QString::number(kMedianRuns);
    return QTest::qExec(&bench, args);
}

#include "bench_sessionmessages.moc"
