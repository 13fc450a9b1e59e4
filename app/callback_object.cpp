/*
 * Runs posted functions later, on the object's own thread, by sending them through a queued
 * connection to itself.
 */
#include "callback_object.h"

namespace hux {

namespace {
int registerCallbackType()
{
    static const int id = qRegisterMetaType<std::function<void(void)>>("std::function<void(void)>");
    return id;
}
} // namespace

CallbackObject::CallbackObject()
{
    // A queued connection stores copies of its arguments, so Qt must know the type first.
    registerCallbackType();
    connect(this, &CallbackObject::sigCallback, this, &CallbackObject::onCallback, Qt::QueuedConnection);
}

void CallbackObject::deleteLater()
{
    m_released = true;
    QObject::deleteLater();
}

void CallbackObject::onCallback(std::function<void(void)> cb)
{
    if (m_released || !cb)
        return;
    cb();
}

} // namespace hux
