/*
 * Walks JSON text once with a SAX parser that builds no values, and hands it to Qt only if that
 * walk met no repeated key, excess depth or syntax error. Both parse functions run
 * checkUntrustedJson first and differ in how they report a refusal: one fills a QJsonParseError,
 * the other returns an empty optional and a JsonRefusal. Accepted text is therefore parsed twice,
 * and Qt's own verdict still counts after the check.
 */
#include "json/untrusted_json.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>
#include <vector>

namespace merisk {
namespace {

// Only the structure matters here: values are skipped, keys are remembered
// per open object until it closes. nlohmann's parser keeps its own state on
// the heap, so a deep text cannot exhaust the stack before the depth check.
class StructureCheck : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit StructureCheck(int maxDepth)
        : m_maxDepth(maxDepth)
    {
    }

    JsonRefusal refusal = JsonRefusal::None;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }

    bool start_object(std::size_t) override
    {
        // Each open object gets its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} is
        // refused.
        m_objects.emplace_back();
        return enter(true);
    }
    bool key(string_t &name) override
    {
        if (m_objects.back().insert(name).second)
            return true;
        refusal = JsonRefusal::DuplicateKey;
        return false;
    }
    bool end_object() override
    {
        m_objects.pop_back();
        m_kinds.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return enter(false); }
    bool end_array() override
    {
        m_kinds.pop_back();
        return true;
    }
    // The parser calls this for errors it finds itself; a callback that returns false just ends
    // the parse. A reason already recorded is kept.
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        if (refusal == JsonRefusal::None)
            refusal = JsonRefusal::Malformed;
        return false;
    }

private:
    bool enter(bool object)
    {
        // With maxDepth 2, [[1]] reaches size 2 and passes, while the third bracket of [[[1]]]
        // makes it 3 and stops the parse there. A bare scalar never comes here.
        m_kinds.push_back(object);
        if (static_cast<int>(m_kinds.size()) <= m_maxDepth)
            return true;
        refusal = JsonRefusal::TooDeep;
        return false;
    }

    const int m_maxDepth;
    std::vector<bool> m_kinds; // one entry per open object or array
    std::vector<std::unordered_set<std::string>> m_objects;
};

} // namespace

JsonRefusal checkUntrustedJson(const QByteArray &text, int maxDepth)
{
    StructureCheck check(maxDepth);
    const char *begin = text.constData();
    // Strict mode also refuses anything but whitespace after the first value, so "{} {}" is
    // malformed.
    const bool ok = nlohmann::json::sax_parse(begin, begin + text.size(), &check,
        nlohmann::json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    if (ok)
        return JsonRefusal::None;
    return check.refusal == JsonRefusal::None ? JsonRefusal::Malformed : check.refusal;
}

QJsonDocument parseUntrustedDocument(const QByteArray &text, QJsonParseError *error)
{
    const JsonRefusal refusal = checkUntrustedJson(text);
    if (refusal == JsonRefusal::None)
        return QJsonDocument::fromJson(text, error);
    if (error) {
        // Repeated keys and bad syntax both become IllegalValue; the offset is 0 because the check
        // keeps no position.
        error->error = refusal == JsonRefusal::TooDeep ? QJsonParseError::DeepNesting : QJsonParseError::IllegalValue;
        error->offset = 0;
    }
    return QJsonDocument();
}

std::optional<QJsonObject> parseUntrustedObject(const QByteArray &text, JsonRefusal *why)
{
    const JsonRefusal refusal = checkUntrustedJson(text);
    if (why)
        *why = refusal;
    if (refusal != JsonRefusal::None)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // The check also lets arrays and bare scalars through, so a text such as [1] is turned into
    // Malformed here, replacing the None stored above.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        if (why)
            *why = JsonRefusal::Malformed;
        return std::nullopt;
    }
    return doc.object();
}

} // namespace merisk
