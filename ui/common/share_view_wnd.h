#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QEvent;
class QKeyEvent;
class QMouseEvent;
class QPaintEvent;

// One thumbnail of the screen-sharing picker: the source's picture on a white
// frame with its title below. Hovering darkens the picture and invites the
// user to click; a press selects the source.
class ShareViewWnd : public QWidget {
    Q_OBJECT
public:
    explicit ShareViewWnd(QWidget *parent = nullptr);

    // Drawn at its own size; the picker hands over 160 x 90 pictures.
    void setThumbnail(const QPixmap &thumbnail);
    void setTitle(const QString &title);
    QString title() const { return m_title; }
    void setTitleColor(const QColor &color);
    QColor titleColor() const { return m_titleColor; }

    // The title as painted: cut with a trailing ellipsis when the whole of
    // it does not fit the thumbnail's width.
    QString displayedTitle() const;

signals:
    void sigSelected();

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_hover = false;
    QPixmap m_thumbnail;
    QString m_title;
    QColor m_titleColor = Qt::white;
    QFont m_titleFont;
};
