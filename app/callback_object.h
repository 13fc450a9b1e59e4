#pragma once

#include <QMetaType>
#include <QObject>

#include <atomic>
#include <functional>

Q_DECLARE_METATYPE(std::function<void(void)>)

namespace hux {

// Carries work to the event loop of the thread that created it (the GUI
// thread in the program). Work posted on that thread runs only after the
// poster has returned; work posted elsewhere is moved over. Either way it runs
// in posting order.
class CallbackObject : public QObject
{
    Q_OBJECT
public:
    CallbackObject();

    // Hides QObject::deleteLater: Qt would still deliver the work queued
    // before the deferred delete, and that work may refer to the owner that is
    // going away. Everything still queued is dropped instead.
    void deleteLater();

signals:
    void sigCallback(std::function<void(void)> cb);

private slots:
    void onCallback(std::function<void(void)> cb);

private:
    std::atomic<bool> m_released{false};
};

} // namespace hux
