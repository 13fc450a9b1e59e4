#pragma once

#include "engine/engine_types.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QScrollArea;
class QTabWidget;
class ShareViewContainer;

// The share picker: the screens and windows the user can share, as
// thumbnails on two tabs. Pressing one asks the app server for the right to
// share and, once granted, starts the capture.
//
// Run it modally, one instance per request: the source list is read once,
// when it is built. exec() gives Accepted exactly when sharing has started;
// the caller then switches the scene to sharing. No signals of its own.
class VideoCallShareWidget : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kThumbnailWidth = 160;
    static constexpr int kThumbnailHeight = 90;

    explicit VideoCallShareWidget(QWidget *parent = nullptr);
    ~VideoCallShareWidget() override;

private:
    void buildUi();
    void fillSources();
    QScrollArea *makeSourcePage(const QString &areaName, ShareViewContainer *views);
    void onItemPressed(const SnapshotAttr &item);
    void onShareReply(const SnapshotAttr &item, int code);

    QLabel *m_info = nullptr;
    QPushButton *m_close = nullptr;
    QTabWidget *m_tabs = nullptr;
    ShareViewContainer *m_screenViews = nullptr;
    ShareViewContainer *m_windowViews = nullptr;
    // The app server answers one share request at a time; a second press
    // before the answer would race the first for the same right.
    bool m_requestPending = false;
};
