#include "app/component_registry.h"
#include "app/module_navigator.h"

#include <QtTest>

#include <stdexcept>

namespace {
// Every module appends "<name>.<operation>" to one shared journal, so a test
// sees the order of calls across modules.
class JournalModule : public hux::IModule
{
public:
    JournalModule(QString name, QStringList *journal) : m_name(std::move(name)), m_journal(journal) {}
    void open() override { m_journal->append(m_name + ".open"); }
    void close() override { m_journal->append(m_name + ".close"); }
    void quit() override { m_journal->append(m_name + ".quit"); }

private:
    QString m_name;
    QStringList *m_journal;
};

class Dummy : public hux::IComponent
{
};

QString outOfRangeText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::out_of_range &e) {
        return QString::fromLatin1(e.what());
    }
    return QStringLiteral("<no exception>");
}
} // namespace

class tst_Navigator : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_journal.clear();
        m_navigator = std::make_unique<hux::ModuleNavigator>();
        m_navigator->registerModule("videocall", std::make_shared<JournalModule>("videocall", &m_journal));
        m_navigator->registerModule("scene_select", std::make_shared<JournalModule>("scene_select", &m_journal));
    }

    void goSequence_data()
    {
        QTest::addColumn<QList<QByteArray>>("gos");
        QTest::addColumn<QStringList>("journal");
        QTest::addColumn<QByteArray>("current");

        QTest::newRow("first go only opens") << QList<QByteArray>{"videocall"} << QStringList{"videocall.open"}
                                             << QByteArray("videocall");
        QTest::newRow("switch closes then opens")
            << QList<QByteArray>{"videocall", "scene_select"}
            << QStringList{"videocall.open", "videocall.close", "scene_select.open"} << QByteArray("scene_select");
        QTest::newRow("same module twice reopens")
            << QList<QByteArray>{"videocall", "videocall"}
            << QStringList{"videocall.open", "videocall.close", "videocall.open"} << QByteArray("videocall");
        QTest::newRow("empty name does nothing") << QList<QByteArray>{"videocall", ""}
                                                 << QStringList{"videocall.open"} << QByteArray("videocall");
        QTest::newRow("empty name before any go") << QList<QByteArray>{""} << QStringList{} << QByteArray();
    }

    void goSequence()
    {
        QFETCH(QList<QByteArray>, gos);
        QFETCH(QStringList, journal);
        QFETCH(QByteArray, current);
        for (const QByteArray &name : gos)
            m_navigator->go(name);
        QCOMPARE(m_journal, journal);
        QCOMPARE(m_navigator->currentModule(), current);
    }

    void quitReachesOnlyTheCurrentModule()
    {
        m_navigator->quit();
        QVERIFY(m_journal.isEmpty());
        m_navigator->go("scene_select");
        m_navigator->quit();
        QCOMPARE(m_journal, (QStringList{"scene_select.open", "scene_select.quit"}));
        QCOMPARE(m_navigator->currentModule(), QByteArray("scene_select"));
    }

    void firstRegistrationWins()
    {
        auto first = m_navigator->getModule("videocall");
        m_navigator->registerModule("videocall", std::make_shared<JournalModule>("intruder", &m_journal));
        QCOMPARE(m_navigator->getModule("videocall"), first);
        m_navigator->go("videocall");
        QCOMPARE(m_journal, QStringList{"videocall.open"});
    }

    // An unknown name is found only when opening: the old module is already
    // closed and the current name already changed.
    void goToUnknownModuleThrowsAfterClosing()
    {
        m_navigator->go("videocall");
        QCOMPARE(outOfRangeText([&] { m_navigator->go("nowhere"); }), QStringLiteral("invalid map<K, T> key"));
        QCOMPARE(m_journal, (QStringList{"videocall.open", "videocall.close"}));
        QCOMPARE(m_navigator->currentModule(), QByteArray("nowhere"));
        QCOMPARE(outOfRangeText([&] { m_navigator->getModule("nowhere"); }),
                 QStringLiteral("invalid map<K, T> key"));
    }

    void registryKeys()
    {
        QCOMPARE(HUX_COMPONENT_KEY(hux::SessionBase), QByteArray("Interface_hux::SessionBase_Ptr"));
        QCOMPARE(HUX_COMPONENT_KEY(hux::INavigator), QByteArray("Interface_hux::INavigator_Ptr"));

        auto &registry = hux::ComponentRegistry::instance();
        auto navigator = std::make_shared<hux::ModuleNavigator>();
        registry.registerComponent(HUX_COMPONENT_KEY(hux::INavigator), navigator);
        registry.registerComponent(HUX_COMPONENT_KEY(hux::INavigator), std::make_shared<Dummy>());
        QCOMPARE(registry.get<hux::INavigator>("Interface_hux::INavigator_Ptr").get(),
                 static_cast<hux::INavigator *>(navigator.get()));

        QCOMPARE(outOfRangeText([&] { registry.getComponent("Interface_INavigator_Ptr"); }),
                 QStringLiteral("invalid map<K, T> key"));
    }

private:
    QStringList m_journal;
    std::unique_ptr<hux::ModuleNavigator> m_navigator;
};

QTEST_APPLESS_MAIN(tst_Navigator)
#include "tst_navigator.moc"
