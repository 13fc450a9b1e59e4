#pragma once

#include <QList>
#include <QWidget>

#include "engine/engine_types.h"

class QGridLayout;
class QPixmap;
class ShareViewWnd;

// One tab page of the screen-sharing picker: the thumbnails of the screens or
// of the windows, four to a row. A press on a thumbnail reports the source it
// stands for.
class ShareViewContainer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = 4;

    explicit ShareViewContainer(QWidget *parent = nullptr);

    void addItem(const SnapshotAttr &source, const QPixmap &thumbnail);
    // Removes every thumbnail; the next one added goes to the first cell again.
    void clear();

signals:
    void sigItemPressed(SnapshotAttr item);

private:
    struct Item {
        ShareViewWnd *view = nullptr;
        SnapshotAttr source;
    };

    QGridLayout *m_layout = nullptr;
    int m_count = 0;
    QList<Item> m_items;
};
