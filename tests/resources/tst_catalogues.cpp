/*
 * Parses the translation sources into maps from (context, key) to text, one map for each family
 * and language, and tests those maps. They are compared with tables of required keys and English
 * texts, with each other, and with what an installed translator returns. initTestCase fills the
 * maps and has to succeed first, since both the row builders and the tests read them. The parser
 * notes problems as text instead of failing, and the comparisons gather their faults in a list, so
 * one run reports them together.
 */
#include "app/catalogue.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTranslator>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

using MessageId = QPair<QString, QString>; // (context, key)
using Catalogue = QMap<MessageId, QString>;

// The result of parsing one source. An empty family means that the file name did not fit, and
// initTestCase stops on that. Other problems leave the family set and are reported later by
// sourcesAreClean, which keeps the remaining catalogues testable.
struct ParsedSource
{
    QString family;
    QString language;
    Catalogue entries;
    QStringList problems;
};

// Reads one catalogue source the way lrelease would, and notes everything that
// would make an entry unusable at run time or silently drop it.
ParsedSource parseSource(const QString &path)
{
    ParsedSource parsed;
    // The two captures become family and language: common_en_US.ts gives "common" and "en_US". The
    // anchors turn away names with anything before or after, such as common_en_US.ts.bak.
    const QRegularExpression namePattern(QStringLiteral("^(common|videocall)_(en_US|zh_CN)\\.ts$"));
    const QRegularExpressionMatch name = namePattern.match(QFileInfo(path).fileName());
    if (!name.hasMatch()) {
        parsed.problems << QStringLiteral("unexpected file name %1").arg(path);
        return parsed;
    }
    parsed.family = name.captured(1);
    parsed.language = name.captured(2);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        parsed.problems << QStringLiteral("cannot open %1").arg(path);
        return parsed;
    }

    QXmlStreamReader xml(&file);
    // The context lasts over all messages of its block, while source and translation belong to one
    // message and are reset at each message start.
    QString context;
    QString source;
    QString translation;
    // The flags tell a missing element from an empty one. An empty translation element counts as
    // present and is stored as empty text, which translationsUsable reports later.
    bool haveSource = false;
    bool haveTranslation = false;
    // atEnd() also turns true after an XML error, so malformed input ends the loop. The entries
    // read up to that point are kept, and the error is noted after the loop.
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            // This reference points into the reader's buffer and holds only until the reader moves
            // on. Each branch compares it before readElementText is called, and nothing reads it
            // afterwards.
            const QStringRef tag = xml.name();
            if (tag == QLatin1String("TS")) {
                if (xml.attributes().value(QLatin1String("version")) != QLatin1String("2.1"))
                    parsed.problems << QStringLiteral("TS version is not 2.1");
                // A missing attribute gives an empty string, which differs from the language in
                // the file name and is noted as well.
                const QString declared = xml.attributes().value(QLatin1String("language")).toString();
                if (declared != parsed.language)
                    parsed.problems << QStringLiteral("declared language %1 in a %2 file").arg(declared, parsed.language);
            } else if (tag == QLatin1String("name")) {
                // readElementText moves on to the matching end tag and raises an XML error if it
                // meets a child element. A plural message, with its numerusform elements inside
                // the translation, would therefore end the parse with an error.
                context = xml.readElementText();
            } else if (tag == QLatin1String("message")) {
                // Without this reset, a message lacking its source or translation would take over
                // the text of the message before it and look complete.
                haveSource = haveTranslation = false;
                source.clear();
                translation.clear();
            } else if (tag == QLatin1String("source")) {
                source = xml.readElementText();
                haveSource = true;
            } else if (tag == QLatin1String("translation")) {
                // The attribute belongs to the start tag, so it has to be read before
                // readElementText moves the reader on. The type is noted as a problem whatever its
                // value, but the text is still stored.
                const QString type = xml.attributes().value(QLatin1String("type")).toString();
                if (!type.isEmpty())
                    parsed.problems << QStringLiteral("%1/%2 is marked %3").arg(context, source, type);
                translation = xml.readElementText();
                haveTranslation = true;
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("message")) {
            // The entry is judged at the end tag, when source and translation have been seen in
            // whichever order they came. An incomplete message is noted and not stored. The
            // continue cannot stall the loop, as the next round begins with readNext.
            if (context.isEmpty() || !haveSource || !haveTranslation) {
                parsed.problems << QStringLiteral("incomplete message %1/%2").arg(context, source);
                continue;
            }
            const MessageId id(context, source);
            // The duplicate has to be looked for before the insert, because insert replaces the
            // earlier text and the later one wins without a trace.
            if (parsed.entries.contains(id))
                parsed.problems << QStringLiteral("%1/%2 appears twice").arg(context, source);
            parsed.entries.insert(id, translation);
        } else if (xml.isEndElement() && xml.name() == QLatin1String("context")) {
            // A following context without a name element then has an empty context, and its
            // messages are noted as incomplete instead of being filed under the previous name.
            context.clear();
        }
    }
    if (xml.hasError())
        parsed.problems << QStringLiteral("XML error at line %1: %2").arg(xml.lineNumber()).arg(xml.errorString());
    return parsed;
}

// Collects the numbered markers of a text, sorted and with repeats kept. "%2 of %1" and "%1: %2"
// both give [%1, %2], so a translation may change their order, while a marker used twice in one
// language and once in the other still shows as a difference.
QStringList placeholders(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("%\\d+"));
    QStringList found;
    auto it = pattern.globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(0);
    found.sort();
    return found;
}

// One matching character is enough, so a mixed text such as "VIP 房间" counts as Chinese. The ranges
// are the common ideographs, the CJK punctuation and the full-width forms, which means a text with
// only a full-width comma passes too. Characters stored as surrogate pairs match none of the
// ranges.
bool hasChinese(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF))
            return true;
    }
    return false;
}

// Any name other than "common" gets the video-call folder, so a third family would need a case of
// its own here.
QString folderOf(const QString &family)
{
    return family == QLatin1String("common") ? QStringLiteral(":/translations")
                                             : QStringLiteral(":/videocall_translations");
}

// Every key the program looks up, by family and context (space-separated).
struct Required
{
    // Must be spelled as in kFamilies. catalogue() answers an unknown name with an empty map, and
    // each key of the group would then be reported as missing.
    const char *family;
    const char *context;
    // The string is split at spaces, so a key containing a space cannot be listed. Where the list
    // runs over several literals, each piece but the last must end in a space: without it,
    // "cancel" and the key on the next line would fuse into one that no catalogue holds.
    const char *keys;
};

// A key is required for each context it is listed under. log_in stands under both QObject and
// LoginWidget, and an entry in one context does not satisfy the other.
const Required kRequired[] = {
    {"common", "QObject",
     "app_version_vxxx audio_video_calls bitrate camera camera_unplugged cancel "
     "check_service_agreement_and_privacy_agreement click_to_sharing delay excellent feedback "
     "frame_rate good log_in log_out mic_unplugged microphone more_scenarios network_link_down "
     "network_messsage_101 network_messsage_406 network_messsage_422 network_messsage_430 "
     "network_messsage_440 network_messsage_441 network_messsage_450 network_messsage_472 "
     "network_messsage_500 network_messsage_504 network_messsage_702 network_status "
     "new_camera_plugin new_mic_plugin ok only_supports_chinese_letters_numbers "
     "operation_failed_message please_enter_user_nickname privacy_policy request_failed "
     "resolution sdk_version_vxxx settings terms_service user_name"},
    {"common", "LoginWidget",
     "agree_service_privacy log_in only_supports_chinese_letters_numbers please_enter_user_nickname"},
    {"common", "FeedBackWidget",
     "(multiple_choices_required) (required) complete_require_field contact_you "
     "description_suggestions feedback feedback_received please_describe_feedback "
     "question_scenario question_type submit unwilling willing"},
    {"videocall", "QObject",
     "bitrate call_sound_quality camera_permission_disabled choose_sharing_content clarity "
     "clarity_priority delay desktop desktop_1 desktop_2 desktop_3 desktop_4 desktop_5 desktop_6 "
     "desktop_7 desktop_8 desktop_9 desktop_10 end_sharing excellent extreme extremely_bad "
     "fluency_priority frame_rate good grab_sharing high_definition leave_room local_mirror "
     "microphone_permission_disabled minutes_meeting minutes_meeting_title network_status "
     "no_camera_permission no_microphone_permission packet_loss_rate poor real-time_data "
     "resolution screen_sharing set_up sharing_enter_settings somebody_is_sharing_screen "
     "stuck_stopped switch_sharing unknown windows xxx's_screen_sharing xxx(me)"},
    {"videocall", "VideoCallLoginWidget",
     "camera_disabled camera_enabled microphone_disabled microphone_enabled name_error "
     "name_limit_error please_enter_name please_enter_room_number "
     "room_number_error_content_limit start_call"},
    {"videocall", "VideoCallMainPage",
     "beauty camera end_call microphone real-time_data room_id screen_sharing set_up"},
    {"videocall", "VideoCallData", "audio real-time_data video"},
};

// The English texts the pages show verbatim, typos included.
struct Quoted
{
    const char *family;
    const char *context;
    const char *key;
    // Compared character by character, including punctuation and markers such as %1.
    const char *english;
};

// A wording changed in an en_US source has to be changed here in the same step, or its row fails.
// The texts desktop_1 to desktop_10 are not listed, because englishTextsVerbatim_data generates
// them.
const Quoted kQuoted[] = {
    {"common", "QObject", "app_version_vxxx", "App Version %1"},
    {"common", "QObject", "sdk_version_vxxx", "SDK Version %1"},
    {"common", "QObject", "audio_video_calls", "Group Video Call"},
    {"common", "QObject", "more_scenarios", "More scenarios are coming soon"},
    {"common", "QObject", "network_link_down", "No internet connection. Connect to the internet and ty again."},
    {"common", "QObject", "request_failed", "Request failed. Please retry"},
    {"common", "QObject", "operation_failed_message", "Please try again"},
    {"common", "QObject", "user_name", "Username"},
    {"common", "QObject", "log_out", "Log out"},
    {"common", "QObject", "log_in", "Log in"},
    {"common", "QObject", "please_enter_user_nickname", "Please enter your username"},
    {"common", "QObject", "only_supports_chinese_letters_numbers",
     "No more than 18 characters with a mix of Chinese, letters and numbers"},
    {"common", "QObject", "terms_service", "Terms of Service"},
    {"common", "QObject", "privacy_policy", "Privacy Policy"},
    {"common", "QObject", "check_service_agreement_and_privacy_agreement",
     "You must agree to the Terms of Service and Privacy Policy first"},
    {"common", "QObject", "network_status", "Network status"},
    {"common", "QObject", "feedback", "Feedback"},
    {"common", "QObject", "settings", "Settings"},
    {"common", "QObject", "cancel", "Cancel"},
    {"common", "QObject", "ok", "OK"},
    {"common", "QObject", "click_to_sharing", "Click to start sharing"},
    {"common", "QObject", "new_camera_plugin", "New camera is plugged in"},
    {"common", "QObject", "camera_unplugged", "Camera is unplugged"},
    {"common", "QObject", "new_mic_plugin", "New microphone is plugged in"},
    {"common", "QObject", "mic_unplugged", "Microphone is unplugged"},
    {"common", "QObject", "resolution", "Resolution"},
    {"common", "QObject", "bitrate", "Bitrate"},
    {"common", "QObject", "frame_rate", "Frame rate"},
    {"common", "QObject", "delay", "Latency"},
    {"common", "QObject", "excellent", "Excellent"},
    {"common", "QObject", "good", "Good"},
    {"common", "QObject", "network_messsage_101", "Service request failed"},
    {"common", "QObject", "network_messsage_406", "Number of users exceeded the limit"},
    {"common", "QObject", "network_messsage_422", "Room has been closed"},
    {"common", "QObject", "network_messsage_430",
     "Your comment may be uncomfortable to others. Please rethink before posting"},
    {"common", "QObject", "network_messsage_440", "Verification failed. Please click Resend and try again"},
    {"common", "QObject", "network_messsage_441", "Wrong code. Please click Resend and try again"},
    {"common", "QObject", "network_messsage_450", "Login has expired. Please try to log in again"},
    {"common", "QObject", "network_messsage_472", "Number of co-hosts exceeded the limit"},
    {"common", "QObject", "network_messsage_500", "System busy. Please try again later"},
    {"common", "QObject", "network_messsage_504", "Pass host control failed"},
    {"common", "QObject", "network_messsage_702", "Generating token failed. Please try again"},
    {"common", "LoginWidget", "agree_service_privacy", "Agree to our %1 and acknowledge that you have read our %2"},
    {"common", "LoginWidget", "only_supports_chinese_letters_numbers",
     "No more than 18 characters with a mix of Chinese, letters and numbers"},
    {"common", "LoginWidget", "log_in", "Log in"},
    {"common", "LoginWidget", "please_enter_user_nickname", "Please enter your username"},
    {"common", "FeedBackWidget", "feedback", "Feedback"},
    {"common", "FeedBackWidget", "question_scenario", "Problem scenario"},
    {"common", "FeedBackWidget", "(multiple_choices_required)", "(Multiple choices)"},
    {"common", "FeedBackWidget", "question_type", "Topic"},
    {"common", "FeedBackWidget", "description_suggestions", "Problem description or suggestions"},
    {"common", "FeedBackWidget", "please_describe_feedback",
     "Please describe the problem or suggestion in detail. For example: In Interactive Live Streaming, "
     "the audience's image freezes within 1 second after the audience becomes guest."},
    {"common", "FeedBackWidget", "contact_you", "Would you like us to contact you"},
    {"common", "FeedBackWidget", "(required)", "(Required)"},
    {"common", "FeedBackWidget", "willing", "Yes"},
    {"common", "FeedBackWidget", "unwilling", "No"},
    {"common", "FeedBackWidget", "submit", "Submit"},
    {"common", "FeedBackWidget", "complete_require_field", "Please fill in all required items"},
    {"common", "FeedBackWidget", "feedback_received", "We've received your feedback"},
    {"videocall", "QObject", "xxx(me)", "%1 (Me)"},
    {"videocall", "QObject", "xxx's_screen_sharing", "%1's screen sharing"},
    {"videocall", "QObject", "minutes_meeting_title",
     "This application is just used for experiencing. The duration of a meeting can't exceed 20 minutes"},
    {"videocall", "QObject", "minutes_meeting", "The duration of meeting has reached 20 minutes"},
    {"videocall", "QObject", "clarity", "Fluent"},
    {"videocall", "QObject", "high_definition", "Standard"},
    {"videocall", "QObject", "extreme", "HD"},
    {"videocall", "QObject", "call_sound_quality", "Sound quality"},
    {"videocall", "QObject", "local_mirror", "Mirroring"},
    {"videocall", "QObject", "camera_permission_disabled",
     "Camera Access Not Enabled. Please go to Settings to turn on camera access"},
    {"videocall", "QObject", "microphone_permission_disabled",
     "Microphone Access Not Enabled. Please go to Settings to turn on microphone access"},
    {"videocall", "QObject", "no_camera_permission", "No Camera Permission!"},
    {"videocall", "QObject", "no_microphone_permission", "No Microphone Permission!"},
    {"videocall", "QObject", "grab_sharing",
     "A screen is sharing. Please start sharing after the current session ends"},
    {"videocall", "QObject", "clarity_priority", "Clarity preferred"},
    {"videocall", "QObject", "fluency_priority", "Fluency preferred"},
    {"videocall", "QObject", "choose_sharing_content", "Desktop and windows"},
    {"videocall", "QObject", "desktop", "Desktop"},
    {"videocall", "QObject", "windows", "Window"},
    {"videocall", "QObject", "end_sharing", "Stop Sharing"},
    {"videocall", "QObject", "somebody_is_sharing_screen", "A user in the room is screen-sharing"},
    {"videocall", "QObject", "switch_sharing", "You are sharing a screen. Please stop it and try again"},
    {"videocall", "QObject", "sharing_enter_settings", "You need to stop screen sharing before going to Settings"},
    {"videocall", "QObject", "leave_room", "Are you going to leave the room?"},
    {"videocall", "QObject", "resolution", "Resolution"},
    {"videocall", "QObject", "bitrate", "Bitrate"},
    {"videocall", "QObject", "frame_rate", "Frame rate"},
    {"videocall", "QObject", "delay", "Latency"},
    {"videocall", "QObject", "packet_loss_rate", "Packet Loss"},
    {"videocall", "QObject", "network_status", "Network status"},
    {"videocall", "QObject", "unknown", "Unknown"},
    {"videocall", "QObject", "excellent", "Excellent"},
    {"videocall", "QObject", "good", "Good"},
    {"videocall", "QObject", "poor", "Poor"},
    {"videocall", "QObject", "extremely_bad", "Extremely poor"},
    {"videocall", "QObject", "stuck_stopped", "Stalled"},
    {"videocall", "VideoCallLoginWidget", "please_enter_room_number", "Room ID. You can use no more than 18 numbers."},
    {"videocall", "VideoCallLoginWidget", "please_enter_name", "Your username. You can use letters and numbers."},
    {"videocall", "VideoCallLoginWidget", "start_call", "Call now"},
    {"videocall", "VideoCallLoginWidget", "camera_enabled", "Stop Video"},
    {"videocall", "VideoCallLoginWidget", "camera_disabled", "Start Video"},
    {"videocall", "VideoCallLoginWidget", "microphone_enabled", "Mute"},
    {"videocall", "VideoCallLoginWidget", "microphone_disabled", "Unmute"},
    {"videocall", "VideoCallLoginWidget", "name_error", "Sorry, only letters and numbers are allowed."},
    {"videocall", "VideoCallLoginWidget", "name_limit_error", "Sorry, use 128 characters or fewer."},
    {"videocall", "VideoCallLoginWidget", "room_number_error_content_limit",
     "Sorry, only no more than 18 numbers are allowed."},
    {"videocall", "VideoCallMainPage", "room_id", "Room ID:"},
    {"videocall", "VideoCallMainPage", "camera", "Camera"},
    {"videocall", "VideoCallMainPage", "microphone", "Mic"},
    {"videocall", "VideoCallMainPage", "real-time_data", "Call Statistics"},
    {"videocall", "VideoCallMainPage", "screen_sharing", "Share Screen"},
    {"videocall", "VideoCallMainPage", "beauty", "Beautify"},
    {"videocall", "VideoCallMainPage", "set_up", "Settings"},
    {"videocall", "VideoCallMainPage", "end_call", "End"},
    {"videocall", "VideoCallData", "real-time_data", "Call Statistics"},
    {"videocall", "VideoCallData", "video", "Video"},
    {"videocall", "VideoCallData", "audio", "Audio"},
};

// Index 0 and index 1 are both used directly by sharedKeysAgreeAcrossFamilies, whose array has two
// places. A new family also needs changes to the name pattern in parseSource, the file count in
// initTestCase and folderOf.
const QStringList kFamilies{QStringLiteral("common"), QStringLiteral("videocall")};
// These names have to match the ones the file name pattern accepts, since they are used as keys
// into the parsed catalogues.
const QStringList kLanguages{QStringLiteral("en_US"), QStringLiteral("zh_CN")};

} // namespace

// Qt Test runs initTestCase before any row builder, so a _data slot may already use the parsed
// sources. If initTestCase fails, the other tests are not run.
class tst_Catalogues : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sourcesAreClean_data();
    void sourcesAreClean();

    void requiredKeysPresent_data();
    void requiredKeysPresent();

    void englishTextsVerbatim_data();
    void englishTextsVerbatim();

    void translationsUsable_data();
    void translationsUsable();

    void languagesHoldSameKeys_data();
    void languagesHoldSameKeys();

    void placeholdersMatch_data();
    void placeholdersMatch();

    void sharedKeysAgreeAcrossFamilies_data();
    void sharedKeysAgreeAcrossFamilies();

    void installedCatalogueChoice_data();
    void installedCatalogueChoice();

private:
    // The index operator creates an empty catalogue for a pair it does not know, so a misspelled
    // name shows up as missing keys and not as a failed lookup. After initTestCase the pairs made
    // from kFamilies and kLanguages exist, and looking them up adds nothing.
    Catalogue &catalogue(const QString &family, const QString &language)
    {
        return m_catalogues[family][language];
    }

    // Indexed by family first and then by language.
    QMap<QString, QMap<QString, Catalogue>> m_catalogues;
    // Kept beside the maps because it holds the problems as well. The rows of sourcesAreClean
    // refer to its positions, so it must not change after initTestCase.
    QList<ParsedSource> m_sources;
};

void tst_Catalogues::initTestCase()
{
    // The macro has to be a string literal with the paths separated by semicolons. Empty parts are
    // dropped, so a trailing semicolon does not count as a path.
    const QStringList paths = QString::fromUtf8(MERISK_TS_FILES).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Two families in two languages make 4 sources.
    QCOMPARE(paths.size(), 4);
    for (const QString &path : paths) {
        ParsedSource parsed = parseSource(path);
        // Only an unfitting file name leaves the family empty, and such a source could not be
        // filed under any catalogue. The other problems are left to sourcesAreClean.
        QVERIFY2(!parsed.family.isEmpty(), qPrintable(parsed.problems.join(QLatin1String("; "))));
        // A second source for the same pair would silently replace the first in the assignment
        // below. value() is used here because the index operator would add an empty family just by
        // asking.
        QVERIFY2(!m_catalogues.value(parsed.family).contains(parsed.language),
                 qPrintable(QStringLiteral("two sources for %1_%2").arg(parsed.family, parsed.language)));
        m_catalogues[parsed.family][parsed.language] = parsed.entries;
        m_sources << parsed;
    }
    // Four fitting names without a repeated pair already cover what the pattern allows. This loop
    // fails when kFamilies or kLanguages no longer agree with that pattern.
    for (const QString &family : kFamilies)
        for (const QString &language : kLanguages)
            QVERIFY2(m_catalogues.value(family).contains(language),
                     qPrintable(QStringLiteral("no source for %1_%2").arg(family, language)));
}

void tst_Catalogues::sourcesAreClean_data()
{
    QTest::addColumn<int>("index");
    // The row carries a position in m_sources, so ParsedSource need not be made known to Qt's
    // meta-type system.
    for (int i = 0; i < m_sources.size(); ++i)
        QTest::addRow("%s_%s", qPrintable(m_sources[i].family), qPrintable(m_sources[i].language)) << i;
}

void tst_Catalogues::sourcesAreClean()
{
    QFETCH(int, index);
    const ParsedSource &source = m_sources.at(index);
    // The problems come first, because a file that could not be opened also has no entries, and
    // this message gives the reason. The second check catches a well-formed source that holds no
    // messages.
    QVERIFY2(source.problems.isEmpty(), qPrintable(source.problems.join(QLatin1String("; "))));
    QVERIFY(!source.entries.isEmpty());
}

void tst_Catalogues::requiredKeysPresent_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("key");
    // Each key becomes a row of its own, for example "common/LoginWidget/log_in", so a failure
    // names the exact entry and one missing key does not hide the next.
    for (const Required &group : kRequired) {
        const QStringList keys = QString::fromUtf8(group.keys).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &key : keys)
            QTest::addRow("%s/%s/%s", group.family, group.context, qPrintable(key))
                << QString::fromUtf8(group.family) << QString::fromUtf8(group.context) << key;
    }
}

void tst_Catalogues::requiredKeysPresent()
{
    QFETCH(QString, family);
    QFETCH(QString, context);
    QFETCH(QString, key);
    // A failed check leaves the function, so a key missing in en_US is not looked up in zh_CN
    // during the same run.
    for (const QString &language : kLanguages) {
        const Catalogue &entries = catalogue(family, language);
        const MessageId id(context, key);
        // value() returns an empty string for an absent key, so presence is checked first to tell
        // "missing" from "empty". A text of nothing but spaces counts as empty.
        QVERIFY2(entries.contains(id), qPrintable(QStringLiteral("missing in %1").arg(language)));
        QVERIFY2(!entries.value(id).trimmed().isEmpty(), qPrintable(QStringLiteral("empty in %1").arg(language)));
    }
}

void tst_Catalogues::englishTextsVerbatim_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    for (const Quoted &row : kQuoted)
        QTest::addRow("%s/%s/%s", row.family, row.context, row.key)
            << QString::fromUtf8(row.family) << QString::fromUtf8(row.context) << QString::fromUtf8(row.key)
            << QString::fromUtf8(row.english);
    // Adds the numbered desktops: i = 3 expects the key desktop_3 to read "Desktop 3".
    for (int i = 1; i <= 10; ++i)
        QTest::addRow("videocall/QObject/desktop_%d", i)
            << QStringLiteral("videocall") << QStringLiteral("QObject") << QStringLiteral("desktop_%1").arg(i)
            << QStringLiteral("Desktop %1").arg(i);
}

void tst_Catalogues::englishTextsVerbatim()
{
    QFETCH(QString, family);
    QFETCH(QString, context);
    QFETCH(QString, key);
    QFETCH(QString, english);
    const Catalogue &entries = catalogue(family, QStringLiteral("en_US"));
    // Without this check an absent key would be reported as a difference from an empty text.
    QVERIFY2(entries.contains(MessageId(context, key)), "missing");
    QCOMPARE(entries.value(MessageId(context, key)), english);
}

void tst_Catalogues::translationsUsable_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("language");
    for (const QString &family : kFamilies)
        for (const QString &language : kLanguages)
            QTest::addRow("%s_%s", qPrintable(family), qPrintable(language)) << family << language;
}

// A text equal to its key would look like a missing entry on screen, and a
// Chinese text without any Chinese in it is an English text left behind.
void tst_Catalogues::translationsUsable()
{
    QFETCH(QString, family);
    QFETCH(QString, language);
    const Catalogue &entries = catalogue(family, language);
    // For the en_US rows this is the same map as entries. It is compared against only when the
    // language is zh_CN.
    const Catalogue &english = catalogue(family, QStringLiteral("en_US"));
    QStringList faults;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const QString &key = it.key().second;
        const QString where = it.key().first + QLatin1Char('/') + key;
        // The two cases are chained, so an empty text is not also compared with its key. The
        // Chinese checks below stand apart, and an empty Chinese text is therefore reported there
        // again as holding no Chinese.
        if (it.value().trimmed().isEmpty())
            faults << where + QLatin1String(" is empty");
        else if (it.value() == key)
            faults << where + QLatin1String(" shows its own key");
        if (language == QLatin1String("zh_CN")) {
            if (!hasChinese(it.value()))
                faults << where + QLatin1String(" holds no Chinese");
            // A key absent from the English map gives an empty string here, which equals only an
            // empty Chinese text. The absent key itself is reported by languagesHoldSameKeys.
            if (it.value() == english.value(it.key()))
                faults << where + QLatin1String(" equals the English text");
        }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));
}

void tst_Catalogues::languagesHoldSameKeys_data()
{
    QTest::addColumn<QString>("family");
    for (const QString &family : kFamilies)
        QTest::newRow(qPrintable(family)) << family;
}

void tst_Catalogues::languagesHoldSameKeys()
{
    QFETCH(QString, family);
    // The key lists need names of their own, because the begin and end iterators passed to each
    // set must come from the same list.
    const QList<MessageId> english = catalogue(family, QStringLiteral("en_US")).keys();
    const QList<MessageId> chinese = catalogue(family, QStringLiteral("zh_CN")).keys();
    const QSet<MessageId> en(english.cbegin(), english.cend());
    const QSet<MessageId> zh(chinese.cbegin(), chinese.cend());
    QStringList faults;
    // The difference is taken both ways, since each finds only the surplus of its left side. With
    // a and b in English and b and c in Chinese, the first loop reports a and the second reports
    // c.
    for (const MessageId &id : en - zh)
        faults << QStringLiteral("%1/%2 only in en_US").arg(id.first, id.second);
    for (const MessageId &id : zh - en)
        faults << QStringLiteral("%1/%2 only in zh_CN").arg(id.first, id.second);
    // The iteration order of a QSet is not fixed, so sorting keeps the message the same from run
    // to run.
    faults.sort();
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));
}

void tst_Catalogues::placeholdersMatch_data()
{
    // Both tests take one family per row, so a column added there also has to suit
    // placeholdersMatch.
    languagesHoldSameKeys_data();
}

void tst_Catalogues::placeholdersMatch()
{
    QFETCH(QString, family);
    const Catalogue &english = catalogue(family, QStringLiteral("en_US"));
    const Catalogue &chinese = catalogue(family, QStringLiteral("zh_CN"));
    QStringList faults;
    // Walking the English side is enough, as a key found only in Chinese has no text to compare
    // with and is reported by languagesHoldSameKeys.
    for (auto it = english.cbegin(); it != english.cend(); ++it) {
        if (!chinese.contains(it.key()))
            continue; // reported by languagesHoldSameKeys
        const QStringList en = placeholders(it.value());
        const QStringList zh = placeholders(chinese.value(it.key()));
        // The lists are sorted, so only a lost, added or repeated marker makes them differ. A text
        // with %1 and %2 against one with just %1 gives [%1 %2] and [%1].
        if (en != zh)
            faults << QStringLiteral("%1/%2: en_US has [%3], zh_CN has [%4]")
                          .arg(it.key().first, it.key().second, en.join(QLatin1Char(' ')), zh.join(QLatin1Char(' ')));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));
}

void tst_Catalogues::sharedKeysAgreeAcrossFamilies_data()
{
    QTest::addColumn<QString>("language");
    for (const QString &language : kLanguages)
        QTest::newRow(qPrintable(language)) << language;
}

// The video-call catalogue is asked first, so a key both families hold must
// read the same whichever one answers, in whatever context it is looked up.
void tst_Catalogues::sharedKeysAgreeAcrossFamilies()
{
    QFETCH(QString, language);
    // For each family, maps a key to the set of different texts it has over all contexts. "Log in"
    // under both QObject and LoginWidget is stored once, so the size of a set counts the different
    // wordings.
    QMap<QString, QSet<QString>> textsByKey[2];
    for (int f = 0; f < 2; ++f) {
        const Catalogue &entries = catalogue(kFamilies[f], language);
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            textsByKey[f][it.key().second].insert(it.value());
    }
    int shared = 0;
    QStringList faults;
    for (auto it = textsByKey[0].cbegin(); it != textsByKey[0].cend(); ++it) {
        if (!textsByKey[1].contains(it.key()))
            continue;
        ++shared;
        // The union has one element only if all contexts of both families agree. "Latency" in one
        // and "Delay" in the other would give 2 and the fault "delay: Delay | Latency". A key that
        // only one family holds is skipped above, so its contexts may differ.
        const QSet<QString> texts = it.value() + textsByKey[1].value(it.key());
        if (texts.size() != 1) {
            QStringList list = texts.values();
            list.sort();
            faults << QStringLiteral("%1: %2").arg(it.key(), list.join(QLatin1String(" | ")));
        }
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1String("; "))));
    // bitrate, delay, excellent, ... are in both; finding none means the parse went wrong.
    QVERIFY(shared > 0);
}

void tst_Catalogues::installedCatalogueChoice_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("key");
    // en_US / zh_CN: that catalogue's text; empty: the key itself is shown.
    QTest::addColumn<QString>("shownFrom");
    // For en_US rows the chosen text must equal this one, for zh_CN rows it must differ from it.
    // Rows with an empty shownFrom do not use it.
    QTest::addColumn<QString>("english");

    const QString c = QStringLiteral("common");
    const QString v = QStringLiteral("videocall");
    const QString q = QStringLiteral("QObject");
    const QString en = QStringLiteral("en_US");
    const QString zh = QStringLiteral("zh_CN");
    const QString more = QStringLiteral("More scenarios are coming soon");
    const QString excellent = QStringLiteral("Excellent");

    QTest::newRow("common en_US more_scenarios") << c << en << q << "more_scenarios" << en << more;
    QTest::newRow("common zh_CN more_scenarios") << c << zh << q << "more_scenarios" << zh << more;
    // The locale is neither of the two languages, and the Chinese text is expected.
    QTest::newRow("common de_DE falls back to Chinese") << c << "de_DE" << q << "more_scenarios" << zh << more;
    QTest::newRow("common en_US network_status") << c << en << q << "network_status" << en << "Network status";
    QTest::newRow("common en_US excellent") << c << en << q << "excellent" << en << excellent;
    QTest::newRow("common zh_CN excellent") << c << zh << q << "excellent" << zh << excellent;
    QTest::newRow("common en_US form text") << c << en << "LoginWidget" << "agree_service_privacy" << en
                                            << "Agree to our %1 and acknowledge that you have read our %2";
    QTest::newRow("common de_DE form text") << c << "de_DE" << "FeedBackWidget" << "submit" << zh << "Submit";
    QTest::newRow("common en_US unknown key") << c << en << q << "no_such_key" << QString() << QString();
    // Looks for the key under QObject although kRequired lists it under LoginWidget. The context
    // is part of the lookup, so the key itself has to come back.
    QTest::newRow("common zh_CN key of another context") << c << zh << q << "agree_service_privacy" << QString()
                                                         << QString();
    QTest::newRow("common en_US untranslated title") << c << en << "SceneSelectWidget"
                                                     << QString::fromUtf8("场景选择") << QString() << QString();

    QTest::newRow("videocall en_US excellent") << v << en << q << "excellent" << en << excellent;
    QTest::newRow("videocall zh_CN excellent") << v << zh << q << "excellent" << zh << excellent;
    QTest::newRow("videocall de_DE excellent") << v << "de_DE" << q << "excellent" << zh << excellent;
    QTest::newRow("videocall en_US network_status") << v << en << q << "network_status" << en << "Network status";
    // translate() returns the text with its marker, as filling in %1 is left to the caller.
    QTest::newRow("videocall en_US xxx(me)") << v << en << q << "xxx(me)" << en << "%1 (Me)";
    QTest::newRow("videocall de_DE minutes_meeting") << v << "de_DE" << q << "minutes_meeting" << zh
                                                     << "The duration of meeting has reached 20 minutes";
    QTest::newRow("videocall en_US statistics title") << v << en << "VideoCallData" << "real-time_data" << en
                                                      << "Call Statistics";
    QTest::newRow("videocall zh_CN start button") << v << zh << "VideoCallLoginWidget" << "start_call" << zh
                                                  << "Call now";
    QTest::newRow("videocall en_US untranslated title") << v << en << "VideoCallMainPage" << "VideoCall"
                                                        << QString() << QString();
    QTest::newRow("videocall zh_CN unknown key") << v << zh << q << "no_such_key" << QString() << QString();
}

void tst_Catalogues::installedCatalogueChoice()
{
    QFETCH(QString, family);
    QFETCH(QString, locale);
    QFETCH(QString, context);
    QFETCH(QString, key);
    QFETCH(QString, shownFrom);
    QFETCH(QString, english);

    // The expected text comes from the parsed source and the shown text from the loaded catalogue,
    // so the comparison also ties the two together. With an empty shownFrom the key stands for
    // itself.
    QString expected = key;
    if (!shownFrom.isEmpty()) {
        expected = catalogue(family, shownFrom).value(MessageId(context, key));
        QVERIFY2(!expected.isEmpty(), "the source holds no text for this key");
        // Both branches make sure that the expected text tells the languages apart. If the Chinese
        // source held the English wording, a translator loaded for the wrong language would still
        // pass the last comparison.
        if (shownFrom == QLatin1String("en_US"))
            QCOMPARE(expected, english);
        else
            QVERIFY2(expected != english, "the Chinese catalogue holds the English text");
    }

    QTranslator translator;
    // If loading fails, the check leaves the function before anything is installed.
    QVERIFY(hux::loadCatalogue(translator, family, folderOf(family), QLocale(locale)));
    QVERIFY(!translator.isEmpty());
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // translate() returns the key unchanged when no installed translator has an entry for it, and
    // the rows with an empty shownFrom rely on that.
    const QString shown = QCoreApplication::translate(qPrintable(context), qPrintable(key));
    // Removed before the comparison, which leaves the function on failure, so that the next row
    // starts without this translator.
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(shown, expected);
}

// A QCoreApplication is enough for installing and asking a translator, so these tests need no
// display.
QTEST_GUILESS_MAIN(tst_Catalogues)
#include "tst_catalogues.moc"
