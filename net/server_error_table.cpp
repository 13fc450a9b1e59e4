/*
 * Resolves server codes to catalogue keys by a linear scan of a constant table, and translates a
 * key only when its text is asked for.
 */
#include "net/server_error.h"

#include <QObject>

const ServerErrorEntry kServerErrorTable[] = {
    {406, QT_TRANSLATE_NOOP("QObject", "network_messsage_406"), 1},
    {422, QT_TRANSLATE_NOOP("QObject", "network_messsage_422"), 1},
    {430, QT_TRANSLATE_NOOP("QObject", "network_messsage_430"), 1},
    {440, QT_TRANSLATE_NOOP("QObject", "network_messsage_440"), 1},
    {441, QT_TRANSLATE_NOOP("QObject", "network_messsage_441"), 1},
    {450, QT_TRANSLATE_NOOP("QObject", "network_messsage_450"), 1},
    {472, QT_TRANSLATE_NOOP("QObject", "network_messsage_472"), 0},
    {500, QT_TRANSLATE_NOOP("QObject", "network_messsage_500"), 1},
    {504, QT_TRANSLATE_NOOP("QObject", "network_messsage_504"), 1},
    {702, QT_TRANSLATE_NOOP("QObject", "network_messsage_702"), 1},
    {0, nullptr, 0},
};

const ServerErrorEntry *findServerError(qint64 code)
{
    // The row with code 0 ends the scan before it is compared, so looking up 0 gives nullptr and a
    // row added below it would never be found.
    for (const ServerErrorEntry *entry = kServerErrorTable; entry->code != 0; ++entry) {
        if (entry->code == code)
            return entry;
    }
    return nullptr;
}

QString serverErrorText(const ServerErrorEntry &entry)
{
    return QObject::tr(entry.key);
}
