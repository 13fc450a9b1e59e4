#pragma once

#include <QEvent>

#include <functional>

// Work carried to the thread of the object it is posted to. A receiver runs
// it from customEvent() when the event's type is ForwardEvent::kType; the
// event loop deletes the event afterwards, and an event still queued when
// its receiver dies is dropped with it.
class ForwardEvent : public QEvent
{
public:
    static constexpr QEvent::Type kType = QEvent::User; // 1000

    explicit ForwardEvent(std::function<void()> work);

    void run() const;

    // Runs `event` when it is a ForwardEvent; tells whether it was one. For
    // the receivers' customEvent().
    static bool dispatch(QEvent *event);

private:
    std::function<void()> m_work;
};
