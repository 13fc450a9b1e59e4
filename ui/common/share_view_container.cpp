#include "ui/common/share_view_container.h"

#include <QColor>
#include <QGridLayout>
#include <QPixmap>
#include <QString>

#include "ui/common/share_view_wnd.h"

namespace {

constexpr int kScreenKind = 1;
const QColor kScreenTitleColor(64, 128, 255);

} // namespace

ShareViewContainer::ShareViewContainer(QWidget *parent)
    : QWidget(parent)
{
    // So that sigItemPressed can also cross a queued connection. By name:
    // the engine's value types declare no QVariant support for it.
    qRegisterMetaType<SnapshotAttr>("SnapshotAttr");

    m_layout = new QGridLayout(this);
    m_layout->setContentsMargins(24, 0, 0, 24);
    m_layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_layout->setSpacing(24);
}

void ShareViewContainer::addItem(const SnapshotAttr &source, const QPixmap &thumbnail)
{
    auto *view = new ShareViewWnd(this);
    view->setTitle(QString::fromStdString(source.name));
    view->setTitleColor(source.kind == kScreenKind ? kScreenTitleColor : QColor(Qt::white));
    view->setThumbnail(thumbnail);

    m_items.append(Item{view, source});
    connect(view, &ShareViewWnd::sigSelected, this, [this, source] { emit sigItemPressed(source); });

    m_layout->addWidget(view, m_count / kColumns, m_count % kColumns);
    ++m_count;
}

void ShareViewContainer::clear()
{
    for (const Item &item : qAsConst(m_items)) {
        m_layout->removeWidget(item.view);
        // Out of sight at once, so that it never overlaps the next ones;
        // deleted later, since clear() may run from one of its own signals.
        item.view->hide();
        item.view->deleteLater();
    }
    m_items.clear();
    m_count = 0;
}
