#pragma once

#include <QLoggingCategory>

// Lines of the engine go through Qt's logging, so a host's log handler
// collects them with its own. No token or signature is ever logged.
Q_DECLARE_LOGGING_CATEGORY(lcZentra)
