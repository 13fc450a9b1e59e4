/*
 * Carries a stored callable inside a Qt event: dispatch() checks the type, then run() calls it
 * unless empty.
 */
#include "engine/forward_event.h"

#include <utility>

ForwardEvent::ForwardEvent(std::function<void()> work)
    : QEvent(kType), m_work(std::move(work))
{
}

void ForwardEvent::run() const
{
    if (m_work)
        m_work();
}

bool ForwardEvent::dispatch(QEvent *event)
{
    if (!event || event->type() != kType)
        return false;
    static_cast<ForwardEvent *>(event)->run();
    return true;
}
