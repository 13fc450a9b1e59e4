/*
 * Checks a speech-bubble window: the signal for showing and hiding, its deletion on close, its
 * position above a parent, the fit of its content, and its painted outline. Placement is compared
 * with coordinates worked out in the data rows. The outline is sampled from a grabbed picture,
 * where a point either has the bubble's exact colour or is fully transparent. Sizes are set before
 * placing or painting, since both results depend on them.
 */
#include "ui/common/popup_arrow_widget.h"

#include <QColor>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {

const QColor kBubble(0x1F, 0x21, 0x27);

bool isBubble(const QColor &color)
{
    return color == kBubble;
}

// Looks at alpha alone, because the colour of a fully transparent pixel means nothing.
bool isClear(const QColor &color)
{
    return color.alpha() == 0;
}

} // namespace

class TestPopupArrowWidget : public QObject {
    Q_OBJECT
private slots:
    void visibilityIsReported();
    void closingDeletes();
    void placedAboveParent_data();
    void placedAboveParent();
    void withoutParentStaysPut();
    void contentFillsBubble();
    void paintsBodyAndArrow_data();
    void paintsBodyAndArrow();
};

void TestPopupArrowWidget::visibilityIsReported()
{
    PopupArrowWidget bubble;
    bubble.resize(200, 80);
    // Connected before the first show(), so the two signals checked are the complete history:
    // true, then false.
    QSignalSpy spy(&bubble, &PopupArrowWidget::widgetVisiblilityChanged);

    bubble.show();
    QCOMPARE(spy.count(), 1);
    bubble.hide();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    QCOMPARE(spy.at(1).at(0).toBool(), false);
}

void TestPopupArrowWidget::closingDeletes()
{
    // On the heap, because closing deletes the object. The QPointer turns null when that happens,
    // so it can be tested without touching freed memory.
    QPointer<PopupArrowWidget> bubble = new PopupArrowWidget;
    bubble->resize(200, 80);
    QSignalSpy spy(bubble.data(), &PopupArrowWidget::widgetVisiblilityChanged);
    bubble->show();
    bubble->close();

    // Closing reports hidden once, just like hide(), so there are two signals in total.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toBool(), false);
    // No event loop runs inside this test, so the pending deletion has to be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(bubble.isNull());
}

void TestPopupArrowWidget::placedAboveParent_data()
{
    QTest::addColumn<QRect>("control");
    QTest::addColumn<QSize>("bubbleSize");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("100 wide control at (500, 400), 200 x 80 bubble")
        << QRect(500, 400, 100, 30) << QSize(200, 80) << QPoint(450, 310);
    // Left edge plus half the control minus half the bubble: 101 / 2 = 50 and 201 / 2 = 100,
    // giving x = 450. The bubble's height and a 10 px gap come off the top: 400 - 81 - 10 = 309.
    QTest::newRow("odd widths round down")
        << QRect(500, 400, 101, 30) << QSize(201, 81) << QPoint(500 + 50 - 100, 400 - 81 - 10);
    // The bubble stays centred when it is the smaller one: x = 20 + 28 - 20 = 28 and y = 300 - 20
    // - 10 = 270.
    QTest::newRow("bubble narrower than control")
        << QRect(20, 300, 56, 40) << QSize(40, 20) << QPoint(20 + 28 - 20, 300 - 20 - 10);
}

void TestPopupArrowWidget::placedAboveParent()
{
    QFETCH(QRect, control);
    QFETCH(QSize, bubbleSize);
    QFETCH(QPoint, expected);

    // The control is a frameless window of its own, so that its global
    // position is exactly where it was put.
    QWidget anchor(nullptr, Qt::FramelessWindowHint);
    anchor.setGeometry(control);
    anchor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&anchor));
    // A window manager may move or resize a window. If it did, the test stops here, before a wrong
    // anchor can look like wrong placement.
    QCOMPARE(anchor.mapToGlobal(QPoint(0, 0)), control.topLeft());

    auto *bubble = new PopupArrowWidget(&anchor);
    bubble->resize(bubbleSize);
    bubble->placeAboveParent();
    QCOMPARE(bubble->pos(), expected);
}

// With no parent there is nothing to align to, so the call must leave the position as it was.
void TestPopupArrowWidget::withoutParentStaysPut()
{
    PopupArrowWidget bubble;
    bubble.setGeometry(QRect(QPoint(123, 456), QSize(200, 80)));
    bubble.placeAboveParent();
    QCOMPARE(bubble.pos(), QPoint(123, 456));
}

void TestPopupArrowWidget::contentFillsBubble()
{
    PopupArrowWidget bubble;
    auto *content = new QLabel(QStringLiteral("clarity_priority"));
    bubble.setContent(content);
    bubble.resize(200, 80);
    bubble.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bubble));

    // Setting the content makes the bubble its parent, which also means the bubble deletes it.
    QCOMPARE(content->parentWidget(), &bubble);
    // The content covers the full 200 x 80 window, including the strip that holds the arrow.
    QCOMPARE(content->geometry(), bubble.rect());
}

void TestPopupArrowWidget::paintsBodyAndArrow_data()
{
    QTest::addColumn<QPoint>("where");
    QTest::addColumn<bool>("painted");
    // 200 x 80: body (0, 0, 200, 74) with radius 6, arrow (94, 74) (100, 80) (106, 74).
    QTest::newRow("body centre") << QPoint(100, 37) << true;
    QTest::newRow("body, just above the arrow") << QPoint(10, 72) << true;
    QTest::newRow("rounded top-left corner") << QPoint(0, 0) << false;
    QTest::newRow("rounded bottom-right corner") << QPoint(199, 73) << false;
    // The arrow narrows from 6 px on either side of x = 100 at y = 74 to nothing at y = 80. That
    // leaves 5 px at y = 75 and 2 px at y = 78, so the centre column is inside both times.
    QTest::newRow("arrow, near its base") << QPoint(100, 75) << true;
    QTest::newRow("arrow, near its tip") << QPoint(100, 78) << true;
    // At y = 77 the arrow reaches 3 px to either side, from 97 to 103, so x = 90 and x = 110 are
    // both clear of it.
    QTest::newRow("beside the arrow, left") << QPoint(90, 77) << false;
    QTest::newRow("beside the arrow, right") << QPoint(110, 77) << false;
    QTest::newRow("below the body, far left") << QPoint(10, 77) << false;
}

void TestPopupArrowWidget::paintsBodyAndArrow()
{
    QFETCH(QPoint, where);
    QFETCH(bool, painted);
    PopupArrowWidget bubble;
    bubble.resize(200, 80);
    bubble.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bubble));

    const QImage image = bubble.grab().toImage();
    const QColor color = image.pixelColor(where);
    // On failure the message shows the colour found, with its alpha, which tells a missing shape
    // from a wrong shade.
    if (painted)
        QVERIFY2(isBubble(color), qPrintable(color.name(QColor::HexArgb)));
    else
        QVERIFY2(isClear(color), qPrintable(color.name(QColor::HexArgb)));
}

QTEST_MAIN(TestPopupArrowWidget)
#include "tst_popup_arrow_widget.moc"
